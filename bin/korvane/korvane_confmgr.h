// korvane_confmgr.h: the band configuration, its cache file and its snapshots.
//
// The control service hands out this device's band address, mask, MTU and
// UDP listen port and the list of peers. CNF_fetch asks for it and writes it
// to the cache file "<enroll dir>/conf_<uuid>.json"; CNF_check_and_read reads
// that file back, checks that it still fits the NAT seen by the STUN client,
// and installs it as the current snapshot. Readers hold a snapshot
// (CNF_get ... CNF_rel) and read it through the accessors, so the task thread
// can install newer snapshots meanwhile; a replaced snapshot is freed as
// soon as nobody holds it: by CNF_check_and_read when it is not held, else by
// its last CNF_rel.
//
// cnf_mtx guards the snapshot list, the current pointer and every hold count;
// it is never held across file, network or JSON work. The JSON of an
// installed snapshot never changes, so holders read it without the lock.
// A snapshot keeps its peers in a compact form of its own (one text each,
// read through CNF_fill_iface_peer), so that a band of thousands costs a
// few hundred bytes per peer rather than the parsed objects.
// Every file is checked in full when it is installed: an accessor on a held
// snapshot cannot fail.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "odr_pthread.h"

struct vtc_handle;
struct wireguard_iface_peer;

// CNF_check_and_read results.
enum : int {
  CNF_READ_OK = 0,
  CNF_READ_NO_FILE = -1,
  CNF_READ_BAD_JSON = -2,      // not JSON, or not a usable configuration
  CNF_READ_NAT_CHANGED = -3,   // cache no longer fits us: fetch again
  CNF_READ_ADDR_CHANGED = -4,  // likewise
  CNF_READ_NO_PEERS = -5,      // installed, but fetch again
};

// CNF_fetch results.
enum : int {
  CNF_FETCH_NEW = 0,          // a new configuration is in the cache file
  CNF_FETCH_UNCHANGED = 1,    // HTTP 304
  CNF_FETCH_FAILED = -1,      // no complete answer, or a local failure
  CNF_FETCH_BAD_ANSWER = -2,  // the body is not JSON or not a configuration
  CNF_FETCH_REFUSED = -3,     // the service answered with an error status
};

inline constexpr int CNF_MAX_PEER_ENDPOINTS = 16;
inline constexpr int CNF_HDRS_LEN = 1024;    // bytes of the usual extra headers
// bytes: the longest fetch answer body taken (some 70,000 peers)
inline constexpr size_t CNF_RESP_MAX_LEN = size_t(16) << 20;
inline constexpr const char *CNF_FETCH_FIRST = "when_it_runs_first";
inline constexpr const char *CNF_FETCH_EVENT = "when_it_gots_a_event";

// One installed configuration.
struct cnf {
  json_t *conf;      // one reference, owned; never changed once installed
  int32_t busy;      // holders: CNF_get minus CNF_rel; under cnf_mtx
  struct cnf *next;  // installation order, oldest first; under cnf_mtx
};

extern struct vtc_handle *cnf_vl;  // "conf"
extern odr_pthread_mutex_t cnf_mtx;

// CNF_init opens the log and creates cnf_mtx (failures are fatal); 0.
int CNF_init(void);
// CNF_fini frees every snapshot, held or not, destroys cnf_mtx and closes
// the log. Only after every user has stopped.
void CNF_fini(void);
// CNF_nuke frees every snapshot that is neither current nor held (there is
// none left behind by CNF_check_and_read and CNF_rel; kept as a sweep).
void CNF_nuke(void);
// CNF_check_and_read reads the selected band's cache file and installs it:
// one of the CNF_READ_ values. Every call that gets past the NAT checks
// installs a new snapshot; a failed read leaves the current one current.
int CNF_check_and_read(void);
// CNF_get holds the current snapshot: 0 with *out set, or -1 (and *out
// null) when none was installed yet.
int CNF_get(struct cnf **out);
// CNF_rel releases a hold and clears the caller's handle; the last release
// of a snapshot that is no longer current frees it.
void CNF_rel(struct cnf **c);

// Accessors on the configuration of a held snapshot. Texts point into it.
int CNF_get_interface_mtu(const json_t *conf);
int CNF_get_interface_listen_port(const json_t *conf);  // 1..65535
const char *CNF_get_interface_private_ip(const json_t *conf);
const char *CNF_get_interface_private_mask(const json_t *conf);
int cnf_get_interface_nat_type_by_obj(const json_t *conf);
const char *cnf_get_interface_remote_addr_by_obj(const json_t *conf);
// cnf_get_etag returns the "etag" text, or null when it is empty or absent.
const char *cnf_get_etag(const json_t *conf);
int CNF_get_peer_size(const json_t *conf);
// CNF_fill_iface_peer fills `peer` (prepared by wireguard_iface_peer_init)
// from peer `idx`: key text (pointing into the snapshot), band address and
// mask, and one endpoint per device address, at most 16 (further ones are
// ignored with a warning). 0, or -1 when idx is not a peer index.
int CNF_fill_iface_peer(const json_t *conf, struct wireguard_iface_peer *peer, int idx);
// cnf_ipv4_verify requires a dotted IPv4 text (anything else is fatal; files
// are checked before this can see them).
void cnf_ipv4_verify(const char *text);

// cnf_validate tells whether `conf` holds every member the accessors need,
// with its type and range; on false `why` names the first one that fails.
bool cnf_validate(const json_t *conf, char *why, size_t why_len);

// CNF_fetch asks the control service for the band's configuration,
// reporting the listen port (opening the UDP socket on first use), the
// local addresses, the NAT result and `fetch_type` (CNF_FETCH_FIRST or
// CNF_FETCH_EVENT), with If-None-Match for the current snapshot's ETag. A
// new configuration replaces the cache file; installing it is the caller's
// CNF_check_and_read. One of the CNF_FETCH_ values.
int CNF_fetch(const char *fetch_type);

// cnf_getifaddrs returns a new array of this host's IPv4 addresses as text
// (without 127.0.0.1, 198.18.0.0/15 and 169.254.0.0/16), the STUN mapped
// address last; null when the system's list cannot be read.
json_t *cnf_getifaddrs(void);
// cnf_ifaddr_wanted tells whether a local address (network order) belongs
// in that list.
bool cnf_ifaddr_wanted(uint32_t addr_be);

// Where the STUN result comes from (the STUN client unless a test says
// otherwise).
int cnf_stun_nattype(void);
// The mapped address text, copied into `buf` (at least 16 bytes).
void cnf_stun_mapped_addr(char *buf, size_t len);

namespace kor::cnf_test {
// set_stun_source makes the manager read the NAT result from the given
// functions; nulls restore the STUN client.
void set_stun_source(int (*nattype)(void), const char *(*mapped_addr)(void));
}  // namespace kor::cnf_test
