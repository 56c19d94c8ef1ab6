/*
 * rotation-host: a stand-in for the rotation service. It loads a plug-in with
 * GModule as the service does, hands it a host object with one channel per
 * rotation given, runs the main loop, and changes the channels on command,
 * printing every event on a line of its own.
 */

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command-line.h"
#include "host-objects.h"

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
	"Exit status: 0 after quit, the end of the commands, SIGINT or SIGTERM; 1 when\n"
	"the plug-in cannot be loaded or initialised, the script or FIFO cannot be\n"
	"read, or a wait runs out or finds no bus; 2 on bad usage.";

const char commands_help[] = "commands: set CHANNEL DEGREES, add DEGREES, show, wait [SECONDS], quit";

/* How long wait waits when not told. */
constexpr gint64 default_wait_seconds = 30;
/* How long a quit waits at most for the plug-in to take in a streamer the
 * host has seen: it is on its way, dispatched on this thread like the
 * host's own watch. */
constexpr guint quit_wait_seconds = 10;

/* What the plug-in logs on this thread as its appeared callback begins the
 * push to the streamer, which the callback makes before it returns, and as
 * its vanished callback begins. */
const char plugin_push_begins[] = "com.tesk.Streamer is up, set the rotations properties.\n";
const char plugin_streamer_gone[] = "com.tesk.Streamer disappeared from DBus.\n";

struct Host;

/* Where commands come from: standard input or the script, or the control
 * FIFO. Each is read on its own, a line at a time. */
struct Commands {
	Host *host = nullptr;
	GDataInputStream *stream = nullptr;
	const char *source = nullptr; /* for errors */
	guint line_number = 0;
	/* The control FIFO's path, opened anew after each writer; NULL for the
	 * others. */
	const char *fifo = nullptr;
	/* While a wait among these commands waits (none of them is read then, so
	 * line_number is its line): its time-out, and how long it was. */
	guint wait_timeout = 0;
	guint wait_seconds = 0;

	~Commands ()
	{
		if (wait_timeout != 0)
			g_source_remove (wait_timeout);
		g_clear_object (&stream);
	}
};

struct Host {
	HostService *service = host_service_new ();
	GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
	int exit_status = 0;
	/* Whether the end of input or the script leaves the host running. */
	gboolean serve = FALSE;
	Commands input;
	Commands control;
	/* Whether the plug-in's debug lines are printed. */
	gboolean debug = FALSE;
	GThread *main_thread = g_thread_self ();

	/* The host's own watch of the streamer's name: whether it has answered
	 * yet, and whether the name has an owner. */
	guint streamer_watch = 0;
	bool streamer_known = false;
	bool streamer_present = false;
	/* The plug-in's side, as its records on this thread tell: whether it
	 * has had the streamer's appearance and its push is over, with no
	 * disappearance since. */
	bool plugin_has_streamer = false;
	/* A quit, or the end of the commands, that waits for the plug-in to take
	 * in the streamer the host has seen: its time-out. */
	bool quitting = false;
	guint quit_timeout = 0;

	~Host ()
	{
		if (quit_timeout != 0)
			g_source_remove (quit_timeout);
		if (streamer_watch != 0)
			g_bus_unwatch_name (streamer_watch);
		g_main_loop_unref (loop);
		g_object_unref (service);
	}
};

const char *
level_name (GLogLevelFlags level)
{
	switch (level & G_LOG_LEVEL_MASK) {
	case G_LOG_LEVEL_ERROR:
		return "error";
	case G_LOG_LEVEL_CRITICAL:
		return "critical";
	case G_LOG_LEVEL_WARNING:
		return "warning";
	case G_LOG_LEVEL_MESSAGE:
		return "message";
	case G_LOG_LEVEL_INFO:
		return "info";
	default:
		return "debug";
	}
}

/* What GLib's default writer leaves out: debug and info lines, unless
 * G_MESSAGES_DEBUG is "all" or names their domain. */
bool
default_would_drop (GLogLevelFlags level, const char *domain)
{
	if (!(level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)))
		return false;
	const char *wanted = g_getenv ("G_MESSAGES_DEBUG");
	if (wanted == nullptr)
		return true;
	if (g_strcmp0 (wanted, "all") == 0)
		return false;
	return domain == nullptr || g_strstr_len (wanted, -1, domain) == nullptr;
}

void settle (Host *host);

gboolean
on_push_over (gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	host->plugin_has_streamer = true;
	settle (host);
	return G_SOURCE_REMOVE;
}

/* Follows the plug-in's view of the streamer from its records on this
 * thread: a push begins in its appeared callback and is over once that
 * returns, which an idle added now runs after; until then the plug-in has
 * not had the streamer. */
void
follow_plugin (Host *host, const char *message)
{
	if (g_thread_self () != host->main_thread)
		return;
	if (g_str_equal (message, plugin_push_begins)) {
		host->plugin_has_streamer = false;
		g_idle_add_full (G_PRIORITY_HIGH, on_push_over, host, nullptr);
	} else if (g_str_equal (message, plugin_streamer_gone)) {
		host->plugin_has_streamer = false;
	}
}

/* The plug-in logs without a domain; everything with one is GLib's or GIO's,
 * in this process, so the host says it. The host sees every record, also
 * those it does not print. */
GLogWriterOutput
write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	const char *domain = nullptr;
	const char *message = "";

	for (gsize i = 0; i < n_fields; i++) {
		if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0)
			domain = static_cast<const char *> (fields[i].value);
		else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
			message = static_cast<const char *> (fields[i].value);
	}
	if (domain == nullptr)
		follow_plugin (host, message);
	bool plugin_debug = domain == nullptr && host->debug;
	if (!plugin_debug && default_would_drop (level, domain))
		return G_LOG_WRITER_HANDLED;

	/* Some of the plug-in's texts end in a newline; one event, one line. In
	 * the journal the record keeps its fields: its priority, and no domain
	 * for the plug-in's. */
	g_autofree char *text = g_strchomp (g_strdup (message));
	if (tool_logs_to_journal () && tool_send_to_journal (level, fields, n_fields, text))
		return G_LOG_WRITER_HANDLED;
	if (domain == nullptr)
		g_print ("plugin: %s: %s\n", level_name (level), text);
	else
		g_print ("host: %s: %s: %s\n", level_name (level), domain, text);
	return G_LOG_WRITER_HANDLED;
}

void
show_channel (Host *host, guint index, const char *event)
{
	HostChannel *channel = host_service_get_channel (host->service, index);
	g_print ("host: %schannel %u: current-rotation = %d\n", event, index + 1,
	         host_channel_get_rotation (channel));
}

gboolean
check_arguments (const char *command, const char *usage, guint expected, guint given,
                 GError **error)
{
	if (given == expected)
		return TRUE;
	g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
	             "%s takes %u argument%s (%s), not %u", command, expected,
	             expected == 1 ? "" : "s", usage, given);
	return FALSE;
}

void read_next_command (Commands *commands);

void
end_host (Host *host, int status)
{
	host->exit_status = status;
	g_main_loop_quit (host->loop);
}

/* The streamer is there for a script: the host sees its name owned, and
 * the plug-in has had its appearance and its push is over. */
bool
streamer_ready (const Host *host)
{
	return host->streamer_present && host->plugin_has_streamer;
}

/* A push may yet come: the host has not heard of the name yet, or sees a
 * streamer the plug-in has not taken in. */
bool
push_may_come (const Host *host)
{
	return !host->streamer_known || (host->streamer_present && !streamer_ready (host));
}

/* After each change of either view: waits that are met read on, and a quit
 * that waits for a push ends the host once none may come. */
void
settle (Host *host)
{
	if (host->quitting) {
		if (!push_may_come (host))
			end_host (host, 0);
		return;
	}
	if (!streamer_ready (host))
		return;
	for (Commands *commands : { &host->input, &host->control }) {
		if (commands->wait_timeout == 0)
			continue;
		g_source_remove (commands->wait_timeout);
		commands->wait_timeout = 0;
		g_print ("host: com.tesk.Streamer is on the system bus\n");
		read_next_command (commands);
	}
}

void
on_streamer_appeared (GDBusConnection *, const char *, const char *, gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	host->streamer_known = true;
	host->streamer_present = true;
	settle (host);
}

void
on_streamer_vanished (GDBusConnection *, const char *, gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	host->streamer_known = true;
	host->streamer_present = false;
	settle (host);
}

gboolean
on_quit_timeout (gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	host->quit_timeout = 0;
	tool_error ("host: com.tesk.Streamer is on the system bus, and the plug-in has not pushed "
	            "to it within %u s; ending without that", quit_wait_seconds);
	end_host (host, 1);
	return G_SOURCE_REMOVE;
}

/* Ends the host once no push may come that it would cut off: a quit never
 * ends it between the appearance of a streamer and the plug-in's push. */
void
quit_host (Host *host)
{
	host->quitting = true;
	if (!push_may_come (host)) {
		end_host (host, 0);
		return;
	}
	host->quit_timeout = g_timeout_add_seconds (quit_wait_seconds, on_quit_timeout, host);
}

gboolean
on_wait_timeout (gpointer user_data)
{
	auto commands = static_cast<Commands *> (user_data);
	if (commands->host->streamer_present)
		tool_error ("host: %s:%u: com.tesk.Streamer is on the system bus, and the plug-in has "
		            "not pushed to it within %u s", commands->source, commands->line_number,
		            commands->wait_seconds);
	else
		tool_error ("host: %s:%u: com.tesk.Streamer did not appear on the system bus within %u s",
		            commands->source, commands->line_number, commands->wait_seconds);
	commands->wait_timeout = 0;
	end_host (commands->host, 1);
	return G_SOURCE_REMOVE;
}

/* Holds these commands back until the streamer is there, as
 * streamer_ready() tells, or for at most seconds. Without a bus it would
 * never come: that ends the host at once. */
void
start_wait (Commands *commands, guint seconds)
{
	Host *host = commands->host;
	g_autoptr(GError) error = nullptr;
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
	if (bus == nullptr) {
		g_autofree char *address = tool_system_bus_address ();
		tool_error ("host: %s:%u: cannot reach the system bus at %s: %s", commands->source,
		            commands->line_number, address, error->message);
		end_host (host, 1);
		return;
	}
	if (streamer_ready (host)) {
		g_print ("host: com.tesk.Streamer is on the system bus\n");
		return;
	}
	commands->wait_seconds = seconds;
	commands->wait_timeout = g_timeout_add_seconds (seconds, on_wait_timeout, commands);
}

/* Runs one command line; FALSE with an error when it is not a valid one. */
gboolean
run_command (Commands *commands, const char *line, GError **error)
{
	Host *host = commands->host;
	g_auto(GStrv) words = g_strsplit_set (line, " \t\r", -1);
	g_autoptr(GPtrArray) args = g_ptr_array_new ();

	for (char **word = words; *word != nullptr; word++)
		if (**word != '\0')
			g_ptr_array_add (args, *word);
	if (args->len == 0 || *static_cast<const char *> (args->pdata[0]) == '#')
		return TRUE;

	auto command = static_cast<const char *> (args->pdata[0]);
	auto arg = [args] (guint i) { return static_cast<const char *> (args->pdata[i]); };
	guint n_args = args->len - 1;
	guint n_channels = host_service_get_n_channels (host->service);
	gint64 channel = 0;
	gint64 degrees = 0;

	if (g_str_equal (command, "set")) {
		if (!check_arguments (command, "set CHANNEL DEGREES", 2, n_args, error))
			return FALSE;
		if (n_channels == 0) {
			g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
			             "there are no channels to set; add one first");
			return FALSE;
		}
		if (!tool_parse_number (arg (1), "CHANNEL", 1, n_channels, &channel, error) ||
		    !tool_parse_number (arg (2), "DEGREES", G_MININT, G_MAXINT, &degrees, error))
			return FALSE;

		guint index = static_cast<guint> (channel - 1);
		g_print ("host: set channel %u: current-rotation = %d\n", index + 1,
		         static_cast<int> (degrees));
		host_channel_set_rotation (host_service_get_channel (host->service, index),
		                           static_cast<int> (degrees));
	} else if (g_str_equal (command, "add")) {
		if (!check_arguments (command, "add DEGREES", 1, n_args, error) ||
		    !tool_parse_number (arg (1), "DEGREES", G_MININT, G_MAXINT, &degrees, error))
			return FALSE;

		g_autoptr(HostChannel) added = host_channel_new (static_cast<int> (degrees));
		host_service_add_channel (host->service, added);
		show_channel (host, n_channels, "added ");
	} else if (g_str_equal (command, "show")) {
		if (!check_arguments (command, "show", 0, n_args, error))
			return FALSE;
		if (n_channels == 0)
			g_print ("host: no channels\n");
		for (guint i = 0; i < n_channels; i++)
			show_channel (host, i, "");
	} else if (g_str_equal (command, "wait")) {
		gint64 seconds = default_wait_seconds;
		if (n_args > 1) {
			g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
			             "wait takes at most 1 argument (wait [SECONDS]), not %u", n_args);
			return FALSE;
		}
		if (n_args == 1 && !tool_parse_number (arg (1), "SECONDS", 1, 3600, &seconds, error))
			return FALSE;
		start_wait (commands, static_cast<guint> (seconds));
	} else if (g_str_equal (command, "quit")) {
		if (!check_arguments (command, "quit", 0, n_args, error))
			return FALSE;
		g_print ("host: quit\n");
		quit_host (host);
	} else {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
		             "unknown command \"%s\" (%s)", command, commands_help);
		return FALSE;
	}
	return TRUE;
}

/*
 * Opens the control FIFO for its next writer, without waiting for one: the
 * read waits. The stream of the last writer is closed only once the new one
 * is open, so that a writer always finds a reader and never blocks.
 */
gboolean
open_control (Commands *control, GError **error)
{
	int fd = open (control->fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		int saved = errno;
		g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "%s", g_strerror (saved));
		return FALSE;
	}
	g_autoptr(GInputStream) fifo = g_unix_input_stream_new (fd, TRUE);
	g_clear_object (&control->stream);
	control->stream = g_data_input_stream_new (fifo);
	return TRUE;
}

/* Makes the control FIFO, private to this user, unless it is there. */
gboolean
make_control (const char *path, GError **error)
{
	if (mkfifo (path, 0600) != 0 && errno != EEXIST) {
		int saved = errno;
		g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved),
		             "cannot make the FIFO: %s", g_strerror (saved));
		return FALSE;
	}
	GStatBuf status;
	if (g_stat (path, &status) != 0) {
		int saved = errno;
		g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "%s", g_strerror (saved));
		return FALSE;
	}
	if (!S_ISFIFO (status.st_mode)) {
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
		             "it is there and is not a FIFO");
		return FALSE;
	}
	return TRUE;
}

void
on_command_line (GObject *source, GAsyncResult *result, gpointer user_data)
{
	auto commands = static_cast<Commands *> (user_data);
	Host *host = commands->host;
	g_autoptr(GError) error = nullptr;
	g_autofree char *line = g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source),
	                                                              result, nullptr, &error);
	/* Read from the other commands before a quit. */
	if (host->quitting)
		return;
	if (line == nullptr && error == nullptr && commands->fifo != nullptr) {
		/* That writer is done; the next may come. */
		if (open_control (commands, &error)) {
			read_next_command (commands);
			return;
		}
	}
	if (line == nullptr) {
		if (error != nullptr) {
			tool_error ("rotation-host: cannot read %s: %s", commands->source, error->message);
			end_host (host, 1);
		} else if (host->serve) {
			g_print ("host: end of commands; serving on until quit, SIGINT or SIGTERM\n");
		} else {
			g_print ("host: end of commands\n");
			quit_host (host);
		}
		return;
	}

	commands->line_number++;
	if (!run_command (commands, line, &error))
		tool_warning ("host: %s:%u: %s", commands->source, commands->line_number, error->message);

	/* A wait reads on when it ends; a quit leaves the rest unread. */
	if (commands->wait_timeout == 0)
		read_next_command (commands);
}

void
read_commands (Commands *commands)
{
	g_data_input_stream_read_line_async (commands->stream, G_PRIORITY_DEFAULT, nullptr,
	                                     on_command_line, commands);
}

void
read_next_command (Commands *commands)
{
	if (!commands->host->quitting && g_main_loop_is_running (commands->host->loop))
		read_commands (commands);
}

gboolean
on_signal (gpointer user_data)
{
	g_print ("host: stopped by a signal\n");
	g_main_loop_quit (static_cast<Host *> (user_data)->loop);
	return G_SOURCE_CONTINUE;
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

/* Whether arg is an option of entries (or a cluster of short ones, its last)
 * whose value is the next argument. */
bool
takes_next_argument (const GOptionEntry *entries, const char *arg)
{
	bool is_long = g_str_has_prefix (arg, "--");
	if (is_long && strchr (arg, '=') != nullptr)
		return false;
	for (const GOptionEntry *entry = entries; entry->long_name != nullptr; entry++) {
		if (entry->arg == G_OPTION_ARG_NONE || *entry->long_name == '\0')
			continue;
		if (is_long ? g_str_equal (arg + 2, entry->long_name)
		            : entry->short_name != '\0' && arg[strlen (arg) - 1] == entry->short_name)
			return true;
	}
	return false;
}

/*
 * GOptionContext takes "-90" for options -9 and -0, and the degrees may be
 * negative. A copy of argv with the options and their values first, then
 * "--" and every other argument in its order: those after a "--", the words
 * that do not start with "-", "-" itself, and those that start with "-" and
 * a digit (no option does).
 */
GStrv
options_then_operands (int argc, char **argv, const GOptionEntry *entries)
{
	g_autoptr(GPtrArray) options = g_ptr_array_new ();
	g_autoptr(GPtrArray) operands = g_ptr_array_new ();

	g_ptr_array_add (options, g_strdup (argv[0]));
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (g_str_equal (arg, "--")) {
			for (i++; i < argc; i++)
				g_ptr_array_add (operands, g_strdup (argv[i]));
		} else if (arg[0] != '-' || arg[1] == '\0' || g_ascii_isdigit (arg[1])) {
			g_ptr_array_add (operands, g_strdup (arg));
		} else {
			g_ptr_array_add (options, g_strdup (arg));
			if (takes_next_argument (entries, arg) && i + 1 < argc)
				g_ptr_array_add (options, g_strdup (argv[++i]));
		}
	}
	g_ptr_array_add (options, g_strdup ("--"));
	for (guint i = 0; i < operands->len; i++)
		g_ptr_array_add (options, operands->pdata[i]);
	g_ptr_array_add (options, nullptr);
	return reinterpret_cast<GStrv> (g_ptr_array_free (static_cast<GPtrArray *> (g_steal_pointer (&options)), FALSE));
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

GInputStream *
open_commands (const char *script, GError **error)
{
	if (script == nullptr)
		return g_unix_input_stream_new (STDIN_FILENO, FALSE);

	g_autoptr(GFile) file = g_file_new_for_commandline_arg (script);
	return G_INPUT_STREAM (g_file_read (file, nullptr, error));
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
	/* One line per event, as it happens, also into a pipe. */
	setvbuf (stdout, nullptr, _IOLBF, 0);

	g_autofree char *default_plugin = default_plugin_path ();
	g_autofree char *plugin_help = g_strdup_printf ("Load the plug-in at PATH (default %s)",
	                                                default_plugin);
	const GOptionEntry entries[] = {
		{ "plugin", 'p', 0, G_OPTION_ARG_FILENAME, &plugin_path, plugin_help, "PATH" },
		{ "script", 's', 0, G_OPTION_ARG_FILENAME, &script,
		  "Read the commands from FILE instead of standard input", "FILE" },
		{ "control", 'c', 0, G_OPTION_ARG_FILENAME, &control,
		  "Also read commands from the FIFO at FIFO, made if missing, from any "
		  "number of writers in turn", "FIFO" },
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
	g_auto(GStrv) args = options_then_operands (argc, argv, entries);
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
	if (control != nullptr && !(make_control (control, &error) && open_control (&host.control, &error))) {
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
	 * the loop below runs. */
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

	/* The host's own view of the streamer, beside the plug-in's: on the same
	 * connection, its callbacks come on this thread too, before or after the
	 * plug-in's. */
	host.streamer_watch = g_bus_watch_name (G_BUS_TYPE_SYSTEM, "com.tesk.Streamer",
	                                        G_BUS_NAME_WATCHER_FLAGS_NONE, on_streamer_appeared,
	                                        on_streamer_vanished, &host, nullptr);
	read_commands (&host.input);
	if (control != nullptr)
		read_commands (&host.control);
	g_unix_signal_add (SIGINT, on_signal, &host);
	g_unix_signal_add (SIGTERM, on_signal, &host);

	g_main_loop_run (host.loop);
	return host.exit_status;
}
