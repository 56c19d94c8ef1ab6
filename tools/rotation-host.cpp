/*
 * rotation-host: a stand-in for the rotation service. It loads a plug-in with
 * GModule as the service does, hands it a host object with one channel per
 * rotation given, runs the main loop, and changes the channels on command,
 * printing every event on a line of its own.
 */

#include <gio/gio.h>

#include <cstdio>

#include "command-line.h"
#include "rotation-host.h"

namespace {

const char summary[] =
	"Loads the plug-in, creates one channel per DEGREES (channel 1 first) with\n"
	"that current-rotation, calls rotation_service_plugin_init, and runs the main\n"
	"loop while it reads commands, one a line, from standard input or --script,\n"
	"and from the FIFO of --control:\n"
	"\n"
	"  set CHANNEL DEGREES   set the current-rotation of a channel (from 1)\n"
	"  add DEGREES           append a channel\n"
	"  show                  print every channel's current-rotation\n"
	"  wait [SECONDS]        read no further command until com.tesk.Streamer\n"
	"                        owns its name on the system bus and the plug-in\n"
	"                        has pushed every channel to it; after SECONDS\n"
	"                        (default 30) without that, or at once when the bus\n"
	"                        cannot be reached, end with status 1\n"
	"  quit                  end, once the plug-in has pushed to a streamer the\n"
	"                        host sees (so does the end of the commands, but\n"
	"                        with --serve; the end of a writer to the FIFO does\n"
	"                        not)\n"
	"\n"
	"Blank lines and lines starting with # are skipped. A bad command gets one\n"
	"line on standard error and changes nothing; the host goes on.\n"
	"\n"
	"Lines on standard output, each prefixed by who says it:\n"
	"  host: ...             the host's own events\n"
	"  plugin: LEVEL: ...    what the plug-in logs (debug only with --debug or\n"
	"                        G_MESSAGES_DEBUG)\n"
	"\n"
	"Where standard error is the journal's (a service under systemd), what the\n"
	"plug-in and GLib log, and the host's errors, go to the journal as records\n"
	"with their priority instead; the host's events stay on standard output.\n"
	"\n"
	"The plug-in reaches the system bus; DBUS_SYSTEM_BUS_ADDRESS is honoured.\n"
	"\n"
	"SIGINT (Ctrl-C) or SIGTERM ends the host, once a push under way is over: the\n"
	"plug-in waits for the streamer's every answer, and the host meanwhile. A\n"
	"second one ends it at once, by that signal.\n"
	"\n"
	"Exit status: 0 after quit, the end of the commands, SIGINT or SIGTERM; 1 when\n"
	"the plug-in cannot be loaded or initialised, the script or FIFO cannot be\n"
	"read, or a wait runs out or finds no bus; 2 on bad usage.";

gboolean
on_signal (gpointer user_data)
{
	g_print ("host: stopped by a signal\n");
	g_main_loop_quit (static_cast<Host *> (user_data)->loop);
	return G_SOURCE_REMOVE;
}

/*
 * The plug-in built beside this program while it runs from its build tree,
 * the installed one otherwise. The build tree is the folder above this
 * program's when it holds meson's own folder, meson-private, and the plug-in:
 * an install puts neither there.
 */
char *
default_plugin_path ()
{
	g_autofree char *self = g_file_read_link ("/proc/self/exe", nullptr);
	if (self != nullptr) {
		g_autofree char *folder = g_path_get_dirname (self);
		g_autofree char *tree = g_path_get_dirname (folder);
		g_autofree char *marker = g_build_filename (tree, "meson-private", nullptr);
		g_autofree char *built = g_build_filename (tree, PLUGIN_NAME, nullptr);
		if (g_file_test (marker, G_FILE_TEST_IS_DIR) && g_file_test (built, G_FILE_TEST_IS_REGULAR))
			return static_cast<char *> (g_steal_pointer (&built));
	}
	return g_strdup (INSTALLED_PLUGIN);
}

/*
 * GOptionContext takes "-90" for options -9 and -0, and the degrees may be
 * negative. A copy of argv with the options and their values first, then
 * "--" and every other argument in its order: those after a "--", the words
 * that do not start with "-", "-" itself, and those that start with "-" and
 * a digit (no option does). An option whose value is missing stays last,
 * for GLib to say so: argv is cut after it (tool_up_to_missing_value ()).
 */
GStrv
options_then_operands (int argc, char **argv, const GOptionEntry *entries)
{
	GPtrArray *args = g_ptr_array_new ();
	g_autoptr(GPtrArray) operands = g_ptr_array_new ();
	bool value_missing = false;

	g_ptr_array_add (args, g_strdup (argv[0]));
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (g_str_equal (arg, "--")) {
			for (i++; i < argc; i++)
				g_ptr_array_add (operands, argv[i]);
		} else if (arg[0] != '-' || arg[1] == '\0' || g_ascii_isdigit (arg[1])) {
			g_ptr_array_add (operands, argv[i]);
		} else {
			g_ptr_array_add (args, g_strdup (arg));
			if (!tool_takes_value (entries, arg))
				continue;
			value_missing = i + 1 == argc;
			if (!value_missing)
				g_ptr_array_add (args, g_strdup (argv[++i]));
		}
	}
	if (!value_missing) {
		g_ptr_array_add (args, g_strdup ("--"));
		for (guint i = 0; i < operands->len; i++)
			g_ptr_array_add (args, g_strdup (static_cast<const char *> (operands->pdata[i])));
	}
	g_ptr_array_add (args, nullptr);
	return reinterpret_cast<GStrv> (g_ptr_array_free (args, FALSE));
}

HostPluginInit
load_plugin (const char *path)
{
	g_autoptr(GError) error = nullptr;
	HostPluginInit init = host_load_plugin (path, nullptr, &error);
	if (init == nullptr) {
		tool_error ("rotation-host: %s", error->message);
		return nullptr;
	}
	g_print ("host: loaded %s\n", path);
	return init;
}

} /* namespace */

int
main (int argc, char **argv)
{
	Host host;
	g_autofree char *plugin_path = nullptr;
	g_autofree char *script = nullptr;
	g_autofree char *control = nullptr;
	g_auto(GStrv) all_degrees = nullptr;

	tool_set_locale ("rotation-host");
	/* GLib's number parsers make their C locale once, on first use. A thread
	 * that waits for another to make it may come back with errno set, and
	 * g_ascii_string_to_signed () then takes a good number for a bad one;
	 * GDBus's worker thread parses too. Make it now, while this is the only
	 * thread. */
	g_ascii_strtoll ("0", nullptr, 10);
	tool_print_lines_at_once ();

	g_autofree char *default_plugin = default_plugin_path ();
	g_autofree char *plugin_help = g_strdup_printf ("Load the plug-in at PATH (default %s)",
	                                                default_plugin);
	const GOptionEntry entries[] = {
		{ "plugin", 'p', 0, G_OPTION_ARG_FILENAME, &plugin_path, plugin_help, "PATH" },
		{ "script", 's', 0, G_OPTION_ARG_FILENAME, &script,
		  "Read the commands from FILE instead of standard input", "FILE" },
		{ "control", 'c', 0, G_OPTION_ARG_FILENAME, &control,
		  "Also read commands from the FIFO at FIFO, from any number of writers in turn: "
		  "this user's alone (made if missing), read by this host alone", "FIFO" },
		{ "serve", 0, 0, G_OPTION_ARG_NONE, &host.serve,
		  "Run on after the end of the commands, until quit, SIGINT or SIGTERM", nullptr },
		{ "debug", 'd', 0, G_OPTION_ARG_NONE, &host.debug,
		  "Also print the plug-in's debug lines", nullptr },
		{ G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &all_degrees, nullptr, nullptr },
		{ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
	};

	g_autoptr(GOptionContext) context = g_option_context_new ("[DEGREES...] - stand-in rotation service");
	g_option_context_set_summary (context, summary);
	g_option_context_add_main_entries (context, entries, nullptr);

	g_autoptr(GError) error = nullptr;
	g_auto(GStrv) args = options_then_operands (tool_up_to_missing_value (argc, argv, entries),
	                                            argv, entries);
	if (!g_option_context_parse_strv (context, &args, &error))
		return tool_usage_error ("%s", error->message);

	for (guint i = 0; all_degrees != nullptr && all_degrees[i] != nullptr; i++) {
		gint64 degrees = 0;
		if (!tool_parse_number (all_degrees[i], "DEGREES", G_MININT, G_MAXINT, &degrees, &error))
			return tool_usage_error ("channel %u: %s", i + 1, error->message);
		g_autoptr(HostChannel) channel = host_channel_new (static_cast<int> (degrees));
		host_service_add_channel (host.service, channel);
	}

	g_autoptr(GInputStream) input = open_commands (script, &error);
	if (input == nullptr) {
		tool_error ("rotation-host: cannot read %s: %s", script, error->message);
		return 1;
	}
	host.input.host = &host;
	host.input.source = script != nullptr ? script : "stdin";
	host.input.stream = g_data_input_stream_new (input);
	host.control.host = &host;
	host.control.source = control;
	host.control.fifo = control;
	if (control != nullptr && !(take_control (&host.control, &error) && open_control (&host.control, &error))) {
		tool_error ("rotation-host: cannot take commands from %s: %s", control, error->message);
		return 1;
	}

	g_log_set_writer_func (write_log, &host, nullptr);

	HostPluginInit init = load_plugin (plugin_path != nullptr ? plugin_path : default_plugin);
	if (init == nullptr)
		return 1;
	for (guint i = 0; i < host_service_get_n_channels (host.service); i++)
		show_channel (&host, i, "");

	/* The plug-in's bus callbacks come on this thread's default context, which
	 * the loop below runs, after the host's own. */
	watch_streamer (&host);
	if (!init (G_OBJECT (host.service))) {
		tool_error ("rotation-host: rotation_service_plugin_init returned FALSE");
		return 1;
	}
	if (control == nullptr)
		g_print ("host: ready: rotation_service_plugin_init returned TRUE; commands from %s\n",
		         host.input.source);
	else
		g_print ("host: ready: rotation_service_plugin_init returned TRUE; commands from %s "
		         "and %s\n", host.input.source, control);

	read_commands (&host.input);
	if (control != nullptr)
		read_commands (&host.control);
	if (!tool_stop_on_signals (on_signal, &host, &error)) {
		tool_error ("rotation-host: %s", error->message);
		return 1;
	}

	g_main_loop_run (host.loop);
	return host.exit_status;
}
