// korvane_mqtt.h: the band's event channel.
//
// The control service announces configuration changes on the MQTT topic
// "/band/<band uuid>" with the payload {"event": "conf"}. This module holds
// the program's one MQTT client (broker host, port, user and password from
// the settings), subscribes to the selected band's topic and turns a "conf"
// event into an early configuration fetch by the task thread.
//
// The event channel is a convenience, never a condition of the tunnel: the
// periodic fetch brings every change anyway. A broker that cannot be reached
// (a name that does not resolve, a refused or silent port) or a session that
// dies (a socket error, a closed connection, a refused CONNECT) leaves the
// channel down (so does a ping left unanswered for 30 s: the other end is
// gone); MQTT_sync tries again every 30 s and subscribes again once a
// new session stands. A broker that refuses the subscription (its access
// rules) ends the session too, and those tries back off: 30 s, doubling up
// to 10 minutes, until a subscription is accepted. The log gets one line per change of state, not one per
// try or per service round.
//
// Threads: MQTT_init runs on the main thread before the task thread exists;
// MQTT_sync (and with it mqtt_publish_callback) runs on the task thread;
// MQTT_subscribe runs on the main thread while the task thread already
// services the client. One mutex, mqtt_mtx, is held around every use of the
// client, so those never overlap. Reconnecting is the task thread's alone and
// its TCP connect runs outside the lock, so the main thread never waits for a
// broker. Everything is logged on the handle "mqtt".
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "mqtt.h"

struct vtc_handle;

inline constexpr int MQTT_SENDBUF_LEN = 2048;  // bytes
inline constexpr int MQTT_RECVBUF_LEN = 1024;  // bytes: a larger message cannot arrive
inline constexpr int MQTT_TOPIC_LEN = 128;     // bytes of the topic buffer
inline constexpr uint16_t MQTT_KEEP_ALIVE_S = 400;
inline constexpr size_t MQTT_LOGGED_PAYLOAD_LEN = 64;  // bytes: longer ones log their size
inline constexpr int MQTT_RETRY_TICKS = 3000;  // 30 s between tries while down
// A broker that takes the connection but has not accepted the session this
// long after the CONNECT is given up on; the retry follows 30 s later.
inline constexpr int MQTT_CONNACK_TICKS = 2000;  // 20 s
// A session whose PINGREQ has no answer this long after it went out is
// taken for dead and closed; the retry follows 30 s later.
inline constexpr time_t MQTT_PINGRESP_S = 30;  // s, the client's clock
// The longest wait between tries after refused subscriptions.
inline constexpr int MQTT_REFUSED_MAX_TICKS = 60000;  // 10 min

extern struct vtc_handle *mqtt_vl;  // "mqtt"

// MQTT_init opens the log (failure is fatal) and connects to the broker
// within a few seconds, queueing the CONNECT ("Connected to MQTT broker.").
// A broker that cannot be reached gives one warning that names it; the
// channel then stays down until a retry of MQTT_sync succeeds. Returns 0.
int MQTT_init(void);

// MQTT_sync is one service round of the client. A failure is logged as
// "MQTT_sync failed: %s" with the code's name, once, and closes the session;
// a closed connection counts as MQTT_ERROR_CONNECTION_CLOSED. While the
// channel is down, it tries to connect again every 30 s (by the callout tick
// source) and re-subscribes a new session when MQTT_subscribe has run.
void MQTT_sync(void);

// MQTT_subscribe subscribes to "/band/<uuid>" of the selected enrollment.
// The SUBSCRIBE is queued once the broker has accepted the session; when the
// answer is not in yet or the channel is down, "Will subscribe to %s topic
// once the MQTT broker has accepted the session." says so and a service
// round makes it. Only the broker's acceptance (its SUBACK, seen by a
// service round) logs "Subscribed to %s topic." and asks for a fetch; a
// refusal is logged as one ("BANDEC_XXXXX: The MQTT broker refused the
// subscription to %s topic. Trying again in %d s."). A second call while the
// SUBSCRIBE stands on the session does nothing. A missing enrollment is
// fatal.
void MQTT_subscribe(void);

// mqtt_publish_callback handles one received PUBLISH: logs it (a payload
// longer than MQTT_LOGGED_PAYLOAD_LEN by its size only), parses the
// payload as JSON, and calls KVT_trigger_conf_fetcher for {"event": "conf"}.
// Text that is not JSON, and JSON that is not an object with a string
// "event", is logged and dropped; other event texts are ignored.
void mqtt_publish_callback(void *state, const struct mqtt_response_publish *publish);

namespace kor::mqtt_test {
// connected tells whether a session stands (TCP connected, no error yet).
bool connected(void);
// subscribed tells whether the broker has accepted the current session's
// SUBSCRIBE.
bool subscribed(void);
// reset closes any session and forgets the subscription, as before MQTT_init.
void reset(void);
}  // namespace kor::mqtt_test
