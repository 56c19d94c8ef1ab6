/*
 * The full push of 1, 16, 256 and 1024 channels, each in a fresh process:
 * the plug-in is initialised while no streamer is there, then the streamer
 * starts. The time runs from the start of the plug-in's appearance callback
 * to its return, which is when the reply to the last Set is back: the push
 * alone, without the connection to the bus and the set-up of the name watch.
 */
#include "bench.h"

#include <cstdio>

int
run_push_child (int n)
{
	HostService *host = make_host (static_cast<guint> (n));
	write_starts.resize (static_cast<size_t> (n));
	watch_silently ("the full push");
	init_plugin (host);
	wait_for_plugin (streamer_vanishings, 1);
	if (streamer_appearances > 0)
		die ("the streamer was there before the push");

	GSubprocess *streamer = start_streamer (n);
	wait_for_plugin (streamer_appearances, 1);
	gint64 end = now_ns ();
	stop_watching ();

	if (n_write_starts != static_cast<size_t> (n))
		die (format ("the push made %zu writes for %d channels", n_write_starts.load (), n));
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	check_mirrored (bus, host, static_cast<guint> (n), "the full push");
	stop (streamer);
	g_object_unref (host); /* the plug-in keeps the channels */
	gint64 first_end = n > push_first_writes ? write_starts[push_first_writes] : end;
	g_print ("%" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", end - last_up_ns, first_end - last_up_ns);
	return 0;
}

namespace {

void
push_in_fresh_process (const char *self, Push &push)
{
	auto argv = built_program (self);
	argv.push_back (std::string ("--plugin=") + options.plugin);
	argv.push_back (std::string ("--streamer=") + options.streamer);
	argv.push_back ("--push-child=" + std::to_string (push.channels));

	GSubprocess *child = spawn (argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
	g_autofree char *output = nullptr;
	g_autoptr(GError) error = nullptr;
	if (!g_subprocess_communicate_utf8 (child, nullptr, nullptr, &output, nullptr, &error))
		die ("push child", error);
	bool ok = g_subprocess_get_successful (child);
	g_object_unref (child);

	gint64 total = 0, first = 0;
	if (!ok || output == nullptr ||
	    sscanf (output, "%" G_GINT64_FORMAT " %" G_GINT64_FORMAT, &total, &first) != 2)
		die (format ("the push of %d channels failed", push.channels));
	push.totals.push_back (total);
	push.firsts.push_back (first);
}

} /* namespace */

/* Every size once a round, so that a slow spell of the machine falls on all. */
std::vector<Push>
measure_pushes (const char *self)
{
	std::vector<Push> pushes;
	for (int channels : push_sizes)
		pushes.push_back ({ channels, {}, {} });
	begin_phase ("full pushes, each in a fresh process", options.push_reps, "round");
	for (int rep = 0; rep < options.push_reps; rep++) {
		for (auto &push : pushes) {
			wait_for_streamer (false);
			push_in_fresh_process (self, push);
		}
		phase_step (rep + 1);
	}
	end_phase ();
	return pushes;
}
