// korvane_mqtt.cc: the band's event channel over the MQTT client.
#include "korvane_mqtt.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "korvane_bandfile.h"
#include "korvane_callout.h"
#include "korvane_enroll.h"
#include "korvane_status.h"
#include "korvane_tasks.h"
#include "kor_json.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"

// The client's own checks on a healthy client cannot fail with the sizes
// used here.
#define MQTT_MUST_BE_OK(text, cond) \
  ((cond) ? (void)0 : assert_fail(__func__, __FILE__, __LINE__, text, 0))

struct vtc_handle *mqtt_vl;
// The program's one client; used only under mqtt_mtx.
struct mqtt_client mqtt_client;

namespace {

// Guards mqtt_client and everything below it up to the task-thread-only
// part. Created once by MQTT_init.
odr_pthread_mutex_t mqtt_mtx;
bool mqtt_mtx_ready;

odr_socket_t mqtt_fd = ODR_BAD_SOCKET;
uint8_t mqtt_sendbuf[MQTT_SENDBUF_LEN];
uint8_t mqtt_recvbuf[MQTT_RECVBUF_LEN];
bool mqtt_up;         // a session stands on mqtt_fd
bool mqtt_want_sub;   // MQTT_subscribe has run: every session subscribes
bool mqtt_subbed;     // the SUBSCRIBE is queued on the current session
bool mqtt_sub_acked;  // and the broker has accepted it
uint64_t mqtt_connect_at;  // ticks: when the current session's CONNECT was queued
time_t mqtt_ping_at;       // s (client clock): first send of the unanswered PINGREQ, or 0
char mqtt_topic[MQTT_TOPIC_LEN];

// Written by MQTT_init and then by the task thread only.
uint64_t mqtt_next_try;   // ticks: when a down channel tries again
bool mqtt_down_logged;    // the warning of this down period is out
int mqtt_sub_refusals;    // refused subscriptions since the last accepted one

class mqtt_lock {
 public:
  mqtt_lock() { KOR_ZERO(ODR_pthread_mutex_lock(&mqtt_mtx)); }
  ~mqtt_lock() { KOR_ZERO(ODR_pthread_mutex_unlock(&mqtt_mtx)); }
  mqtt_lock(const mqtt_lock &) = delete;
  mqtt_lock &operator=(const mqtt_lock &) = delete;
};

// mqtt_subscribe_locked queues the SUBSCRIBE of mqtt_topic. A client already
// in its error state refuses; the next service round then reports the error
// and the reconnect subscribes. The subscription counts only once the broker
// has accepted it (mqtt_suback_locked).
void mqtt_subscribe_locked(void) {
  if (mqtt_client_subscribe(&mqtt_client, mqtt_topic, 0) != MQTT_OK) return;
  mqtt_subbed = true;
  mqtt_sub_acked = false;
}

// mqtt_suback_locked tells whether the broker has accepted the queued
// SUBSCRIBE; a refusal never gets here, it is the session's error.
bool mqtt_suback_locked(void) {
  if (mqtt_client.error < 0) return false;
  for (size_t i = 0; i < mqtt_queue_len(&mqtt_client.mq); i++) {
    const struct mqtt_queued_packet *p = mqtt_queue_item(&mqtt_client.mq, i);
    if (p->control_type == MQTT_CONTROL_SUBSCRIBE) return p->state == PKT_COMPLETE;
  }
  return true;  // only a complete SUBSCRIBE is ever reclaimed
}

// mqtt_subscribed_locked records an accepted subscription.
//
// Announcements are not kept for absent subscribers: whatever was announced
// between the last fetch and this subscription (the start-up fetch, or a
// broker that was down) is lost, so each accepted subscription is followed by
// a fetch. A refused one asks for none: a broker that keeps refusing must not
// turn each retry into a fetch.
void mqtt_subscribed_locked(void) {
  mqtt_sub_acked = true;
  mqtt_sub_refusals = 0;
  vtc_log(mqtt_vl, VTC_INFO, "Subscribed to %s topic.", mqtt_topic);
  KST_events_subscribed();
  KVT_catch_up_conf();
}

// mqtt_refused_ticks is the wait before the next try after the `n`th refusal
// in a row: 30 s, doubling up to 10 minutes.
uint64_t mqtt_refused_ticks(int n) {
  uint64_t t = uint64_t(MQTT_RETRY_TICKS);
  for (int i = 1; i < n && t < uint64_t(MQTT_REFUSED_MAX_TICKS); i++) t *= 2;
  return t < uint64_t(MQTT_REFUSED_MAX_TICKS) ? t : uint64_t(MQTT_REFUSED_MAX_TICKS);
}

// mqtt_accepted_locked tells whether the broker has accepted the CONNECT.
// Nothing else goes out before that: a broker that refuses closes the
// connection, and a packet sent behind the CONNECT would turn the refusal
// into a reset that hides its code.
bool mqtt_accepted_locked(void) {
  if (mqtt_client.error < 0) return false;
  for (size_t i = 0; i < mqtt_queue_len(&mqtt_client.mq); i++) {
    const struct mqtt_queued_packet *p = mqtt_queue_item(&mqtt_client.mq, i);
    if (p->control_type == MQTT_CONTROL_CONNECT) return p->state == PKT_COMPLETE;
  }
  return true;  // a complete CONNECT may have been reclaimed
}

// mqtt_start_locked binds the client to the connected socket `fd` (owned from
// here on) and queues the CONNECT; the SUBSCRIBE follows its acceptance.
void mqtt_start_locked(odr_socket_t fd) {
  const vset_settings &set = VSET();
  mqtt_fd = fd;
  int error = mqtt_client_init(&mqtt_client, mqtt_fd, mqtt_sendbuf, sizeof mqtt_sendbuf,
                               mqtt_recvbuf, sizeof mqtt_recvbuf, mqtt_publish_callback);
  MQTT_MUST_BE_OK("error == MQTT_OK", error == MQTT_OK);
  error = mqtt_client_connect(&mqtt_client, nullptr, nullptr, nullptr, 0, set.mqtt_user.c_str(),
                              set.mqtt_password.c_str(), MQTT_CONNECT_CLEAN_SESSION,
                              MQTT_KEEP_ALIVE_S);
  MQTT_MUST_BE_OK("error == MQTT_OK", error == MQTT_OK);
  MQTT_MUST_BE_OK("mqtt_client.error == MQTT_OK", mqtt_client.error == MQTT_OK);
  mqtt_up = true;
  mqtt_subbed = false;
  mqtt_sub_acked = false;
  mqtt_ping_at = 0;
  mqtt_connect_at = callout_ticks();
  vtc_log(mqtt_vl, VTC_INFO, "Connected to MQTT broker.");
  KST_events_up();
}

// mqtt_close_locked drops the session; the next try is 30 s from now.
void mqtt_close_locked(void) {
  if (mqtt_fd != ODR_BAD_SOCKET) ODR_closesocket(mqtt_fd);
  mqtt_fd = ODR_BAD_SOCKET;
  mqtt_up = false;
  mqtt_subbed = false;
  mqtt_sub_acked = false;
  mqtt_next_try = callout_ticks() + MQTT_RETRY_TICKS;
}

// mqtt_try_connect makes one connect attempt outside the lock. A failure
// schedules the next one and warns once per down period.
odr_socket_t mqtt_try_connect(void) {
  const vset_settings &set = VSET();
  const odr_socket_t fd = mqtt_tcp_connect(set.mqtt_host.c_str(), set.mqtt_port.c_str());
  if (fd != ODR_BAD_SOCKET) {
    mqtt_down_logged = false;
    return fd;
  }
  mqtt_next_try = callout_ticks() + MQTT_RETRY_TICKS;
  KST_events_down("cannot connect to the broker");
  if (!mqtt_down_logged) {
    mqtt_down_logged = true;
    vtc_log(mqtt_vl, VTC_WARN,
            "BANDEC_XXXXX: Failed to connect to MQTT broker %s:%s. Going on without the event "
            "channel; trying again every 30 s.",
            set.mqtt_host.c_str(), set.mqtt_port.c_str());
  }
  return ODR_BAD_SOCKET;
}

// mqtt_ping_overdue_locked tells whether a PINGREQ has gone unanswered for
// MQTT_PINGRESP_S since it was first sent. The client would only send it
// again; a connection whose other end is gone (a broker that died or a
// path that broke without a reset) would be noticed only by TCP's
// retransmission time-out, a quarter of an hour later.
bool mqtt_ping_overdue_locked(void) {
  const struct mqtt_queued_packet *ping = nullptr;
  for (size_t i = 0; i < mqtt_queue_len(&mqtt_client.mq); i++) {
    const struct mqtt_queued_packet *p = mqtt_queue_item(&mqtt_client.mq, i);
    if (p->control_type == MQTT_CONTROL_PINGREQ && p->state == PKT_AWAITING_ACK) ping = p;
  }
  if (ping == nullptr) {
    mqtt_ping_at = 0;
    return false;
  }
  if (mqtt_ping_at == 0) mqtt_ping_at = ping->time_sent;  // a resend keeps the first time
  return mqtt_time() - mqtt_ping_at >= MQTT_PINGRESP_S;
}

// mqtt_session_state is the code of a session after a service round: the
// round's failure, the client's stored error, or MQTT_ERROR_CONNECTION_CLOSED
// when the broker has closed the connection (which the client's receive
// does not report, and its send would notice only at the next packet).
int mqtt_session_state(int r) {
  if (r != MQTT_OK) return r;
  if (mqtt_client.error < 0) return mqtt_client.error;
  char b;
  const auto n = recv(mqtt_fd, &b, 1, MSG_PEEK);
  if (n == 0) return MQTT_ERROR_CONNECTION_CLOSED;
  if (n < 0 && !odr_would_block(ODR_sockerrno())) return MQTT_ERROR_SOCKET_ERROR;
  return MQTT_OK;
}

}  // namespace

int MQTT_init(void) {
  if (mqtt_vl == nullptr) mqtt_vl = vtc_logopen("mqtt", nullptr);
  KOR_NONNULL(mqtt_vl);
  if (!mqtt_mtx_ready) {
    KOR_ZERO(ODR_pthread_mutex_init(&mqtt_mtx, nullptr));
    mqtt_mtx_ready = true;
  }
  mqtt_down_logged = false;
  const odr_socket_t fd = mqtt_try_connect();
  if (fd == ODR_BAD_SOCKET) return 0;
  mqtt_lock l;
  mqtt_start_locked(fd);
  return 0;
}

void MQTT_sync(void) {
  {
    mqtt_lock l;
    if (mqtt_up) {
      const int code = mqtt_session_state(mqtt_client_sync(&mqtt_client));
      if (code == MQTT_ERROR_SUBSCRIBE_FAILED) {
        // The broker took the session but not the topic (its access rules):
        // the same answer is likely next time, so the tries back off.
        mqtt_sub_refusals++;
        const uint64_t wait = mqtt_refused_ticks(mqtt_sub_refusals);
        vtc_log(mqtt_vl, VTC_ERROR,
                "BANDEC_XXXXX: The MQTT broker refused the subscription to %s topic. Trying "
                "again in %d s.",
                mqtt_topic, int(wait / 100));
        mqtt_close_locked();
        mqtt_next_try = callout_ticks() + wait;
      } else if (code != MQTT_OK) {
        // Every error of the client is final for its session: one line,
        // then the reconnect takes over.
        vtc_log(mqtt_vl, VTC_ERROR, "MQTT_sync failed: %s", mqtt_error_name(code));
        KST_events_down(mqtt_error_name(code));
        mqtt_close_locked();
      } else if (mqtt_ping_overdue_locked()) {
        vtc_log(mqtt_vl, VTC_ERROR,
                "MQTT_sync failed: the MQTT broker has not answered the ping within %d s",
                int(MQTT_PINGRESP_S));
        mqtt_close_locked();
      } else if (!mqtt_accepted_locked() &&
                 callout_ticks() - mqtt_connect_at >= uint64_t(MQTT_CONNACK_TICKS)) {
        // Connected but never answered (a stuck broker, something else on
        // its port): the keep-alive would not notice before the session is
        // accepted, so without this the channel would stay mute for good.
        vtc_log(mqtt_vl, VTC_ERROR,
                "MQTT_sync failed: the MQTT broker has not accepted the session within %d s",
                MQTT_CONNACK_TICKS / 100);
        KST_events_down("the broker did not accept the session");
        mqtt_close_locked();
      } else if (mqtt_want_sub && !mqtt_subbed && mqtt_accepted_locked()) {
        mqtt_subscribe_locked();
      } else if (mqtt_subbed && !mqtt_sub_acked && mqtt_suback_locked()) {
        mqtt_subscribed_locked();
      }
      return;
    }
  }
  if (callout_ticks() < mqtt_next_try) return;
  const odr_socket_t fd = mqtt_try_connect();
  if (fd == ODR_BAD_SOCKET) return;
  mqtt_lock l;
  mqtt_start_locked(fd);
}

void MQTT_subscribe(void) {
  const char *band_uuid = KVE_get_band_uuidstr();
  KOR_NONNULL(band_uuid);
  mqtt_lock l;
  snprintf(mqtt_topic, sizeof mqtt_topic, "/band/%s", band_uuid);
  mqtt_want_sub = true;
  if (mqtt_subbed) return;  // queued on this session already
  if (mqtt_up && mqtt_accepted_locked()) {
    mqtt_subscribe_locked();
    return;
  }
  // Down, or the broker's answer is not in yet: a service round subscribes.
  vtc_log(mqtt_vl, VTC_INFO,
          "Will subscribe to %s topic once the MQTT broker has accepted the session.",
          mqtt_topic);
}

void mqtt_publish_callback(void *state, const struct mqtt_response_publish *publish) {
  (void)state;
  const auto *msg = static_cast<const char *>(publish->application_message);
  const size_t msg_len = publish->application_message_size;
  // An announcement is a few bytes; anything longer is somebody else's text
  // on our topic, and only its size is of use in the log.
  if (msg_len <= MQTT_LOGGED_PAYLOAD_LEN)
    vtc_log(mqtt_vl, VTC_INFO, "Received publish('%.*s'): %.*s", int(publish->topic_name_size),
            static_cast<const char *>(publish->topic_name), int(msg_len), msg);
  else
    vtc_log(mqtt_vl, VTC_INFO, "Received publish('%.*s'): %zu bytes, not shown",
            int(publish->topic_name_size), static_cast<const char *>(publish->topic_name),
            msg_len);

  json_error_t jerr;
  kor::json_ref jroot{json_loadb(msg, msg_len, 0, &jerr)};
  if (!jroot) {
    vtc_log(mqtt_vl, VTC_ERROR, "Failed to parse JSON: %s", kor_band_json_error(jerr).c_str());
    return;
  }
  // The broker is outside this program: a message of another shape is the
  // sender's fault, not a state to die on.
  const json_t *jevent = json_object_get(jroot.get(), "event");
  if (!json_is_object(jroot.get()) || !json_is_string(jevent)) {
    vtc_log(mqtt_vl, VTC_ERROR,
            "Dropped a message that is not a JSON object with a string \"event\" member.");
    return;
  }
  if (strcmp(json_string_value(jevent), "conf") == 0) KVT_trigger_conf_fetcher();
}

namespace kor::mqtt_test {

bool connected(void) {
  mqtt_lock l;
  return mqtt_up;
}

bool subscribed(void) {
  mqtt_lock l;
  return mqtt_sub_acked;
}

void reset(void) {
  if (!mqtt_mtx_ready) return;
  mqtt_lock l;
  mqtt_close_locked();
  mqtt_want_sub = false;
  mqtt_sub_refusals = 0;
  mqtt_topic[0] = '\0';
  mqtt_next_try = 0;
}

}  // namespace kor::mqtt_test
