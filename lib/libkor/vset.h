// vset.h: the settings of the outside endpoints.
//
// Each setting has a built-in default, may be given in the optional settings
// file "settings.json" of the data directory (a JSON object with the member
// names below), and may be overridden by an environment variable, which wins.
// VSET_load runs once on the main thread at start-up, before any other thread
// exists; afterwards the settings are read-only and may be read from any
// thread.
//
//   member          environment              default
//   api_host        KORVANE_API_HOST         api.korvane.invalid
//   api_port        KORVANE_API_PORT         443
//   mqtt_host       KORVANE_MQTT_HOST        mqtt.korvane.invalid
//   mqtt_port       KORVANE_MQTT_PORT        1883
//   mqtt_user       KORVANE_MQTT_USER        korvane
//   mqtt_password   KORVANE_MQTT_PASSWORD    00000000 (8 decimal digits)
//   stun_server     KORVANE_STUN_SERVER      192.0.2.1 (an IPv4 address)
//   stun_port       KORVANE_STUN_PORT        3478
//   ca_bundle       KORVANE_CA_BUNDLE        "" (the system's trusted CAs)
//   adapter_name    KORVANE_ADAPTER_NAME     Korvane
//   adapter_guid    KORVANE_ADAPTER_GUID     VSET_ADAPTER_GUID_DEFAULT
//   handshake_load  KORVANE_HANDSHAKE_LOAD   "" (the data plane's own limit)
//   data_threads    KORVANE_DATA_THREADS     "" (the adapter's choice)
//
// adapter_guid is the GUID the Windows adapter asks for, as text of 32 hex
// digits (either case) in groups of 8-4-4-4-12 separated by dashes, without
// braces; the default is the program's own, the same on every machine.
//
// handshake_load is the count of handshake initiations per second above
// which the device demands cookies (0: always, as tests use it), in
// decimal digits; empty keeps the data plane's default.
//
// data_threads is how many threads carry the data plane: "1", the tunnel's
// main loop alone, or "2", the main loop and a thread that makes its UDP
// sends and adapter writes (Linux; Windows runs one whatever it says);
// empty: the adapter's choice (on Linux 2 where the tunnel may run on at
// least 4 CPUs, else 1).
#pragma once

#include <string>

struct vset_settings {
  std::string api_host;
  std::string api_port;
  std::string mqtt_host;
  std::string mqtt_port;
  std::string mqtt_user;
  std::string mqtt_password;
  std::string stun_server;
  std::string stun_port;
  std::string ca_bundle;
  std::string adapter_name;
  std::string adapter_guid;
  std::string handshake_load;
  std::string data_threads;
};

inline constexpr const char *VSET_ADAPTER_GUID_DEFAULT = "6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e48";

inline constexpr const char *VSET_FILE_NAME = "settings.json";

// VSET_load reads `<data_dir>/settings.json` when it exists, then the
// environment. It returns 0, or -1 with a one-line reason in `*err` when the
// file is unreadable or malformed or a value is invalid (a port outside
// 1..65535, a password that is not 8 digits, a STUN server that is not an
// IPv4 address, an adapter GUID that is not GUID text); the settings are
// then left at their defaults.
int VSET_load(const char *data_dir, std::string *err);

// VSET returns the settings in force (the defaults before VSET_load).
const vset_settings &VSET(void);

// VSET_api_server returns "api_host:api_port", the connect text of the
// control service.
std::string VSET_api_server(void);
