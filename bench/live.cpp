/*
 * One change, four ways, on channel 1:
 *
 *   (a) one g_object_set of current-rotation while the plug-in forwards it;
 *   (b) the work the plug-in must do for it, done directly: a new proxy with
 *       the plug-in's flags, the synchronous Set, the release;
 *   (c) the floor: one Set on a kept connection, a single round trip;
 *   (d) the scripted peer: one gdbus call process per change;
 *
 * and, for reference, the peer's program started alone, to tell its start
 * from its work, and the notification alone (a g_object_set of
 * current-rotation on a channel of no host, with an empty handler), which
 * (a) pays on top of (b)'s work. They run interleaved round by round, so that
 * a noisy machine weighs on all of them alike, and (a), (b), (c) and the
 * notification each twice a round: right after another process has run,
 * and back to back, right after a change made the same way.
 */
#include "bench.h"

const char *const way_labels[N_WAYS] = {
	"(a) live change: `g_object_set` of `current-rotation`, the plug-in forwarding it",
	"(b) the mandated work done directly: new proxy, `Set`, release",
	"(c) the floor: one `Set` on a kept connection",
	"(d) the scripted peer: one `gdbus call` process",
	"for reference: one `gdbus help` process, the peer's start and exit alone",
	"(e) for reference: the notification alone, `g_object_set` of `current-rotation` with an empty handler",
};

const char *const regime_labels[N_REGIMES] = { "back to back", "after another process" };

std::vector<std::string>
scripted_peer (const char *path, const std::string &rotation)
{
	return { "gdbus", "call", "--system", "--dest", "com.tesk.Streamer", "--object-path", path,
	         "--method", "org.freedesktop.DBus.Properties.Set", "com.tesk.Streamer.Video.Channel",
	         "Rotation", "<int32 " + rotation + ">" };
}

namespace {

GVariant *
set_parameters (int rotation)
{
	return g_variant_new ("(ssv)", "com.tesk.Streamer.Video.Channel", "Rotation",
	                      g_variant_new_int32 (rotation));
}

void
change_direct (Live &live)
{
	g_autoptr(GError) error = nullptr;
	g_autoptr(GDBusProxy) proxy = g_dbus_proxy_new_for_bus_sync (
		G_BUS_TYPE_SYSTEM,
		static_cast<GDBusProxyFlags> (G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
		                              G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
		nullptr, "com.tesk.Streamer", live.path, "org.freedesktop.DBus.Properties", nullptr, &error);
	if (proxy == nullptr)
		die ("cannot make a proxy", error);
	g_autoptr(GVariant) reply = g_dbus_proxy_call_sync (proxy, "Set", set_parameters (live.next_rotation++),
	                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
	if (reply == nullptr)
		die ("direct Set failed", error);
}

void
change_on_kept_connection (Live &live)
{
	g_autoptr(GError) error = nullptr;
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
		live.bus, "com.tesk.Streamer", live.path, "org.freedesktop.DBus.Properties", "Set",
		set_parameters (live.next_rotation++), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
	if (reply == nullptr)
		die ("raw Set failed", error);
}

void
timed (Way way, Regime regime, Live &live, WaySamples &samples)
{
	gint64 start = now_ns ();
	change (way, live);
	samples.of[regime][way].push_back (now_ns () - start);
	run_pending ();
}

/* (a), (b) and (c), taking turns at going first; back to back, each right
 * after an untimed change of its own. */
void
in_turns (int round, Regime regime, Live &live, WaySamples &samples)
{
	for (int w = 0; w < 3; w++) {
		Way way = static_cast<Way> ((round + w) % 3);
		if (regime == HOT) {
			change (way, live);
			run_pending ();
		}
		timed (way, regime, live, samples);
	}
}

/*
 * Each round: (d), an untimed Set, then (a), (b) and (c) in turns after
 * that process, then again back to back, each right after itself; the
 * peer's start alone, an untimed Set, then the notification after that
 * process and again right after itself.
 * A process leaves work behind (its exit, its disconnection on the bus) that
 * would fall on whatever comes next: the untimed Set takes it, and warms
 * what every way shares, GDBus and the bus's socket. What it cannot warm is
 * what only one way uses, which the process has pushed out of the caches:
 * (a)'s notification and plug-in; and the proxy's code is cold for whichever
 * of (a) and (b) goes first, which is why they take turns. The
 * notification runs apart from (a), after a process of its own, so that
 * neither warms the other. Back to back is only right after the same way:
 * after (b) and (c), (a) finds its own code pushed out of the nearest
 * caches by theirs.
 */
WaySamples
interleave (Live &live, int rounds)
{
	WaySamples samples;
	for (auto &of_regime : samples.of)
		for (auto &of_way : of_regime)
			of_way.reserve (static_cast<size_t> (rounds));
	for (int round = 0; round < rounds; round++) {
		timed (SCRIPTED, COLD, live, samples);
		change_on_kept_connection (live);
		in_turns (round, COLD, live, samples);
		in_turns (round, HOT, live, samples);
		timed (PEER_START, COLD, live, samples);
		change_on_kept_connection (live);
		timed (NOTIFICATION, COLD, live, samples);
		timed (NOTIFICATION, HOT, live, samples);
		phase_step (round + 1);
	}
	return samples;
}

} /* namespace */

void
change (Way way, Live &live)
{
	switch (way) {
	case LIVE:
		host_channel_set_rotation (host_service_get_channel (live.host, 0), live.next_rotation++);
		break;
	case DIRECT:
		change_direct (live);
		break;
	case KEPT_CONNECTION:
		change_on_kept_connection (live);
		break;
	case SCRIPTED:
		run_program (scripted_peer (live.path, std::to_string (live.next_rotation++)));
		break;
	case PEER_START:
		run_program ({ "gdbus", "help" });
		break;
	case NOTIFICATION:
		host_channel_set_rotation (live.unwatched, live.next_rotation++);
		break;
	case N_WAYS:
		g_assert_not_reached ();
	}
}

WaySamples
measure_ways (Live &live)
{
	g_autoptr(HostChannel) unwatched = host_channel_new (0);
	g_signal_connect (unwatched, "notify::current-rotation",
	                  G_CALLBACK (+[] (GObject *, GParamSpec *, gpointer) {}), nullptr);
	live.unwatched = unwatched;
	int warmup = std::max (options.rounds / 10, 1);
	begin_phase ("one change, four ways, warming up", warmup, "round");
	interleave (live, warmup);
	end_phase ();

	begin_phase ("one change, four ways, interleaved", options.rounds, "round");
	WaySamples samples = interleave (live, options.rounds);
	end_phase ();
	live.unwatched = nullptr;
	return samples;
}
