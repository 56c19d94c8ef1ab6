/*
 * One change, four ways, on channel 1:
 *
 *   (a) one g_object_set of current-rotation while the plug-in forwards it;
 *   (b) the work the plug-in must do for it, done directly: a new proxy with
 *       the plug-in's flags, the synchronous Set, the release;
 *   (c) the floor: one Set on a kept connection, a single round trip;
 *   (d) the scripted peer: one gdbus call process per change;
 *
 * and the peer's program started alone, to tell its start from its work.
 * They run interleaved round by round, so that a noisy machine weighs on all
 * of them alike.
 */
#include "bench.h"

const char *const way_labels[N_WAYS] = {
	"(a) live change: `g_object_set` of `current-rotation`, the plug-in forwarding it",
	"(b) the mandated work done directly: new proxy, `Set`, release",
	"(c) the floor: one `Set` on a kept connection",
	"(d) the scripted peer: one `gdbus call` process",
	"for reference: one `gdbus help` process, the peer's start and exit alone",
};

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
timed (Way way, Live &live, WaySamples &samples)
{
	gint64 start = now_ns ();
	change (way, live);
	samples.of[way].push_back (now_ns () - start);
	run_pending ();
}

/* Each round: (d), an untimed Set, then (a), (b) and (c) taking turns at
 * going first, then the peer's start alone. The peer's process leaves work
 * behind (its exit, its disconnection on the bus, cold caches) that would
 * fall on whatever comes next: the untimed Set takes it. */
WaySamples
interleave (Live &live, int rounds)
{
	WaySamples samples;
	for (auto &of_way : samples.of)
		of_way.reserve (static_cast<size_t> (rounds));
	for (int round = 0; round < rounds; round++) {
		timed (SCRIPTED, live, samples);
		change_on_kept_connection (live);
		for (int w = 0; w < 3; w++)
			timed (static_cast<Way> ((round + w) % 3), live, samples);
		timed (PEER_START, live, samples);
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
	case N_WAYS:
		g_assert_not_reached ();
	}
}

WaySamples
measure_ways (Live &live)
{
	int warmup = std::max (options.rounds / 10, 1);
	begin_phase ("one change, four ways, warming up", warmup, "round");
	interleave (live, warmup);
	end_phase ();

	begin_phase ("one change, four ways, interleaved", options.rounds, "round");
	WaySamples samples = interleave (live, options.rounds);
	end_phase ();
	return samples;
}
