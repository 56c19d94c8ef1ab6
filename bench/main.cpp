/*
 * rotation-bench: what the plug-in costs the rotation service, next to what
 * bounds it.
 *
 * It makes --runs runs (runs.cpp), each in a fresh process of its own. A run
 * starts a private dbus-daemon as the system bus and the stand-in streamer
 * in a process of its own, and acts as the host: it loads the plug-in
 * through GModule and initialises it with a HostService. Then it measures:
 * the full push in fresh processes (push.cpp); one
 * change written four ways, interleaved, back to back and right after
 * another process (live.cpp); what each way puts on
 * the bus (bus-use.cpp); the resident size and the scheduler's figures over
 * many live changes (memory.cpp); and threads changing rotations at once
 * (threads.cpp). Each phase shows its progress on standard error.
 *
 * It prints a Markdown report of the runs (report.cpp), which leads with each
 * goal's median over them and their spread, and, with --output, also writes
 * it into each file given. The exit status never judges a timing: it fails
 * only when the bench could not run, the plug-in logged a warning, the
 * streamer ended up with other values than the host, or the watchdog fired.
 */

#include "bench.h"
#include "command-line.h"

#include <csignal>
#include <cstdio>

Figures
measure_run (const char *self)
{
	gint64 start = now_ns ();
	Figures figures;
	figures.load_before = load_averages ();
	PrivateBus bus;
	g_autoptr(GError) error = nullptr;
	/* Quiet: dbus-daemon's complaint that it may not raise its file limit is
	 * noise here. */
	if (!bus.start (options.bus_config, true, &error))
		die ("cannot start dbus-daemon", error);

	/* The pushes first, while no streamer runs here: each child starts its own. */
	figures.pushes = measure_pushes (self);

	GSubprocess *streamer = start_streamer (live_channels);
	wait_for_streamer (true);
	HostService *host = make_host (live_channels);
	watch_silently ("the first push");
	init_plugin (host);
	wait_for_plugin (streamer_appearances, 1);
	stop_watching ();

	g_autoptr(GDBusConnection) connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	g_autofree char *path = channel_path (1);
	Live live { host, connection, path };
	check_mirrored (connection, host, live_channels, "the first push");

	figures.ways = measure_ways (live);
	/* (b), (c) and (d) wrote behind the plug-in's back; one more change puts
	 * the host's value back. */
	change (LIVE, live);
	check_mirrored (connection, host, 1, "the interleaved run");

	figures.bus_use = measure_bus_use (live);
	change (LIVE, live);

	figures.memory = measure_memory (live, bus, streamer);
	check_mirrored (connection, host, 1, "the memory run");

	figures.threads = measure_threads (live);
	check_mirrored (connection, host, n_threads, "the threaded runs");

	stop (streamer);
	bus.stop (SIGTERM);
	g_object_unref (host); /* the plug-in keeps the channels */
	figures.seconds = (now_ns () - start) / 1e9;
	figures.load_after = load_averages ();
	return figures;
}

int
main (int argc, char **argv)
{
	g_set_prgname ("rotation-bench");
	/* The plug-in's debug lines are made and dropped, as in a host. */
	g_unsetenv ("G_MESSAGES_DEBUG");
	g_log_set_writer_func (write_log, nullptr, nullptr);
	command_line = shell_command (std::vector<std::string> (argv, argv + argc));

	const GOptionEntry entries[] = {
		{ "plugin", 0, 0, G_OPTION_ARG_FILENAME, &options.plugin,
		  "The built plug-in (required)", "PATH" },
		{ "streamer", 0, 0, G_OPTION_ARG_FILENAME, &options.streamer,
		  "The built stand-in streamer (required)", "PATH" },
		{ "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &options.bus_config,
		  "dbus-daemon configuration of the private bus (required)", "PATH" },
		{ "output", 'o', 0, G_OPTION_ARG_FILENAME_ARRAY, &options.outputs,
		  "Also write the report into FILE, between its markers (may be repeated)", "FILE" },
		{ "runs", 0, 0, G_OPTION_ARG_INT, &options.runs,
		  "Runs, each in a fresh process, that the report takes the medians of (default 3)", "N" },
		{ "rounds", 0, 0, G_OPTION_ARG_INT, &options.rounds,
		  "Interleaved rounds of the ways to write a change (default 800)", "N" },
		{ "warmup", 0, 0, G_OPTION_ARG_INT, &options.warmup,
		  "Live changes before the first resident size (default 20000)", "N" },
		{ "changes", 0, 0, G_OPTION_ARG_INT, &options.changes,
		  "Live changes between the two resident sizes (default 100000)", "N" },
		{ "thread-changes", 0, 0, G_OPTION_ARG_INT, &options.thread_changes,
		  "Changes in each threaded run (default 1600)", "N" },
		{ "thread-reps", 0, 0, G_OPTION_ARG_INT, &options.thread_reps,
		  "Runs with 1 and with 8 threads, each (default 3)", "N" },
		{ "push-reps", 0, 0, G_OPTION_ARG_INT, &options.push_reps,
		  "Fresh processes for each size of full push (default 5)", "N" },
		{ "push-child", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &options.push_child,
		  "Time one full push of N channels, in this process", "N" },
		{ "run-child", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &options.run_child,
		  "Make one run in this process, and print its figures", nullptr },
		{ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
	};
	g_autoptr(GOptionContext) context = g_option_context_new ("- measure the streamer plug-in");
	g_option_context_set_summary (context,
		"Measures what forwarding a rotation costs the host, against the work it\n"
		"requires, a single D-Bus round trip and a gdbus call process, on a\n"
		"private bus with the stand-in streamer. Prints a Markdown report, and\n"
		"each phase as it goes on standard error.");
	g_option_context_add_main_entries (context, entries, nullptr);
	g_autoptr(GError) error = nullptr;
	if (!g_option_context_parse (context, &argc, &argv, &error))
		return tool_usage_error ("%s", error->message);
	if (argc > 1)
		return tool_usage_error ("unexpected argument \"%s\"", argv[1]);
	if (options.plugin == nullptr || options.streamer == nullptr ||
	    (options.push_child == 0 && options.bus_config == nullptr))
		return tool_usage_error ("--plugin, --streamer and --bus-config are required");
	if (options.runs < 1 || options.rounds < 1 || options.warmup < 0 || options.changes < 1 ||
	    options.push_reps < 1 || options.thread_reps < 1 ||
	    options.thread_changes < static_cast<int> (n_threads))
		return tool_usage_error ("counts start at 1 (--warmup at 0, --thread-changes at %u)",
		                         n_threads);

	if (options.push_child > 0)
		return run_push_child (options.push_child);

	g_autofree char *self = g_find_program_in_path (argv[0]);
	if (self == nullptr)
		die (std::string ("cannot find this program as ") + argv[0]);
	/* One run for the process that makes them all: its figures. */
	if (options.run_child) {
		fputs (figures_to_text (measure_run (self)).c_str (), stdout);
		return 0;
	}
	write_report (measure_runs (self));
	return 0;
}
