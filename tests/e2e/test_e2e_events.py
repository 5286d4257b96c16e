#!/usr/bin/env python3
"""The event channel under announcements that never stop, right after
start-up, and a broker that refuses the subscription.

An event every 2 s for a minute cannot hold a device's configuration back:
it fetches at most 10 s after the first event of each burst and never more
often than once per 5 s, and a peer removed meanwhile is gone within about
that time. An event 1-2 s after a device's start-up is fetched 3-5 s after
it, as any lone event is. A broker that takes the session but refuses the
band's topic gets no fetch from the refusal, and its tries back off.
"""

import re
import time

import bandenv
import e2e_case

FETCH_RE = re.compile(r"\[([\d.]+)\] conf \[INFO\] Fetching the config for the band ID")
TRIGGER_RE = re.compile(r"\[([\d.]+)\] tasks \[INFO\] Trigger the conf fetcher\.")


def fetch_times(device, start=0):
    """The elapsed-seconds column of each fetch the device logged after `start`."""
    return [float(m.group(1)) for m in FETCH_RE.finditer(device.log()[start:])]


class EventStream(e2e_case.BandCase):
    def test_events_every_two_seconds_for_a_minute(self):
        band = self.band
        a, b, c = (band.add_device(n) for n in ("alpha", "beta", "gamma"))
        self.bring_up(a, b, c)
        self.assertIsNotNone(a.ping_until(b))
        self.assertIsNotNone(a.ping_until(c))
        marks = {x.name: len(x.log()) for x in (a, b)}

        t0 = time.monotonic()
        removed_at = gone_at = None
        n = 0
        while time.monotonic() - t0 < 60:
            band.ctl("notify")
            n += 1
            if removed_at is None and time.monotonic() - t0 >= 25:
                # Taken away quietly: only the stream's own events bring it.
                band.ctl("remove-device", device="gamma", notify=False)
                removed_at = time.monotonic()
            if removed_at is not None and gone_at is None and a.updates()[-1][0] == 1:
                gone_at = time.monotonic()
            time.sleep(max(0.0, t0 + 2 * n - time.monotonic()))
        if gone_at is None:
            bandenv.wait_for("alpha to drop gamma", lambda: a.updates()[-1][0] == 1, 15)
            gone_at = time.monotonic()
        print("%d events; gamma gone from alpha %.1f s after its removal"
              % (n, gone_at - removed_at))

        for x in (a, b):
            times = fetch_times(x, marks[x.name])
            gaps = [round(t1 - t0_, 1) for t0_, t1 in zip(times, times[1:])]
            print("%s: %d fetches in the minute, %s s apart" % (x.name, len(times), gaps))
            # One burst after another, each fetched within 10 s of its first
            # event and at least 5 s after the fetch before.
            self.assertGreaterEqual(len(times), 4, "%s: the stream held the fetches back" % x.name)
            self.assertLessEqual(len(times), 12, "%s: fetched more than once per 5 s" % x.name)
            for g in gaps:
                self.assertGreaterEqual(g, 4.8, "%s: two fetches %.1f s apart" % (x.name, g))
                self.assertLessEqual(g, 13.0, "%s: a fetch %.1f s after the last" % (x.name, g))
        self.assertLessEqual(gone_at - removed_at, 13.0, "the removed peer stayed too long")
        self.assertEqual(b.updates()[-1][0], 1)
        self.assertIsNone(a.ping(c), "alpha still reaches the removed gamma")
        self.assertIsNotNone(a.ping_until(b), "alpha lost beta")


class StartupEvent(e2e_case.BandCase):
    def test_an_event_right_after_start_up_is_fetched_on_time(self):
        """Three devices start again; 1-2 s after each has made the fetch its
        new subscription asks for, the service announces a change."""
        band = self.band
        devs = [band.add_device(n) for n in ("alpha", "beta", "gamma")]
        self.bring_up(*devs)
        for d in devs:
            d.stop()
        for d in devs:
            d.start()
        for d in devs:
            # The start-up's fetch, then the one after the subscription.
            bandenv.wait_for("%s's second fetch" % d.name,
                             lambda: len(fetch_times(d)) >= 2 or d._check_alive(), 15)
        time.sleep(1.5)  # the event comes 1-2 s after those fetches
        marks = {d.name: len(d.log()) for d in devs}
        band.ctl("notify")
        for d in devs:
            d.wait_log("Fetching the config for the band ID", timeout=15, start=marks[d.name])
            trig = [float(m.group(1)) for m in TRIGGER_RE.finditer(d.log()[marks[d.name]:])]
            after = fetch_times(d, marks[d.name])[0] - trig[0]
            print("%s: the event's fetch %.1f s after it" % (d.name, after))
            # 3 s and the spread, counted from the service round before the
            # one that brought the event.
            self.assertGreaterEqual(after, 2.9, d.name)
            self.assertLessEqual(after, 5.6, d.name)


class RefusingBroker(e2e_case.BandCase):
    band_args = {"broker": "refusing"}

    def test_a_refused_subscription_fetches_nothing_and_backs_off(self):
        a = self.band.add_device("alpha")
        a.enroll()
        mark = 0
        a.start(subscribed=False)
        topic = "/band/%s topic" % self.band.band_uuid
        refused = "mqtt [ERROR] BANDEC_XXXXX: The MQTT broker refused the subscription to " + topic
        a.wait_log(refused + ". Trying again in 30 s.", timeout=20)
        # The retry 30 s later is refused again, and waits twice as long.
        a.wait_log(refused + ". Trying again in 60 s.", timeout=45)
        log = a.log()
        self.assertNotIn("Subscribed to " + topic, log)
        self.assertNotIn("Trigger the conf fetcher.", log)
        self.assertEqual(len(fetch_times(a, mark)), 1, "only the start-up fetches:\n" + log)
        self.assertEqual(self.band.refusals(), 2)


if __name__ == "__main__":
    e2e_case.main()
