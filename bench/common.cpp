/*
 * What every measurement of the bench stands on: the phases it reports and
 * watches, the plug-in's log, the processes and the host.
 */
#include "bench.h"

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Nearly everything here meets in a few shared variables. The phase functions keep one SIGALRM
// timer pushed ahead while work moves, and the progress line they leave open is closed before
// other text is printed. write_log turns the plug-in's log lines into atomic counters, which
// wait_for_plugin polls while it turns the main loop and check_mirrored reads at the end. So
// write_log has to be installed as GLib's log writer before the plug-in is initialised, or such a
// wait would not end. A failure in the process and host helpers ends the whole run through die, so
// callers get no error back.
Options options;
std::string command_line;

gint64
now_ns ()
{
	// The monotonic clock does not jump when the time of day is set, so differences between two
	// readings hold; a single reading means nothing by itself.
	struct timespec ts;
	clock_gettime (CLOCK_MONOTONIC, &ts);
	return static_cast<gint64> (ts.tv_sec) * G_GINT64_CONSTANT (1000000000) + ts.tv_nsec;
}

std::string
format (const char *fmt, ...)
{
	va_list args;
	va_start (args, fmt);
	g_autofree char *text = g_strdup_vprintf (fmt, args);
	va_end (args);
	return text;
}

namespace {
// Declared ahead because die needs it, while its definition stands with the progress code below.
void break_progress_line ();
}

void
die (const std::string &message)
{
	break_progress_line ();
	g_printerr ("rotation-bench: %s\n", message.c_str ());
	exit (1);
}

void
die (const std::string &what, const GError *error)
{
	die (what + ": " + error->message);
}

std::string
shell_command (const std::vector<std::string> &argv)
{
	std::string command;
	for (const auto &arg : argv) {
		g_autofree char *quoted = g_shell_quote (arg.c_str ());
		// g_shell_quote puts quotes around plain words too, so its result is taken only for an
		// argument holding one of these characters.
		bool plain = arg.find_first_of (" '\"<>$\\") == std::string::npos;
		command += (command.empty () ? "" : " ") + (plain ? arg : std::string (quoted));
	}
	return command;
}

/* --- phases ------------------------------------------------------------ */

namespace {

// Composed before the alarm is set, because formatting text is not allowed in a signal handler.
char watchdog_message[160];
std::atomic<gint64> last_armed_ns { 0 };

struct Phase {
	const char *name = nullptr;
	int steps = 0;
	const char *step_name = nullptr;
	gint64 start_ns = 0;
	int shown = 0; /* the last tenth, or on a terminal hundredth, shown */
	gint64 shown_ns = 0;
} phase;
bool line_open = false; /* a progress line waits for its end on the terminal */

// Only async-signal-safe calls are made here. _exit skips exit handlers and stdio flushing, which
// could block on a lock that a stuck thread holds. Status 3 tells this end from die's 1.
void
on_alarm (int)
{
	ssize_t written = write (STDERR_FILENO, watchdog_message, strlen (watchdog_message));
	(void) written;
	_exit (3);
}

} /* namespace */

void
watch_silently (const char *name)
{
	signal (SIGALRM, on_alarm);
	snprintf (watchdog_message, sizeof watchdog_message,
	          "%srotation-bench: no progress in %s for %u s: deadlock?\n", line_open ? "\n" : "", name,
	          watchdog_seconds);
	last_armed_ns = now_ns ();
	alarm (watchdog_seconds);
}

namespace {

bool
on_terminal ()
{
	// Asked once; the answer is kept for the life of the process.
	static const bool terminal = isatty (STDERR_FILENO);
	return terminal;
}

/* On a terminal the line is rewritten in place; elsewhere each is a line. */
void
show (const std::string &line, bool last)
{
	if (on_terminal ()) {
		// The carriage return and the erase sequence clear the old text first, so that a shorter
		// line leaves no tail of a longer one.
		g_printerr ("\r\033[Krotation-bench: %s%s", line.c_str (), last ? "\n" : "");
		line_open = !last;
	} else {
		g_printerr ("rotation-bench: %s\n", line.c_str ());
	}
}

/* So that what comes next starts a line of its own. */
void
break_progress_line ()
{
	if (line_open)
		g_printerr ("\n");
	line_open = false;
}

double
seconds_since (gint64 start_ns)
{
	return (now_ns () - start_ns) / 1e9;
}

} /* namespace */

void
begin_phase (const char *name, int steps, const char *step_name)
{
	// The two names are kept as pointers, not copied, so they must outlive the phase; string
	// literals do.
	phase = Phase { name, steps, step_name, now_ns () };
	show (format ("%s: %d %s%s", name, steps, step_name, steps == 1 ? "" : "s"), false);
	// Armed after the first line is shown, so that line_open is already set and the watchdog's
	// message starts on a new line.
	watch_silently (name);
}

void
keep_alive ()
{
	gint64 now = now_ns ();
	// Re-arming at most about once a second spares busy loops a system call per step. The alarm
	// can therefore come up to a second sooner than watchdog_seconds after the last sign of life.
	if (now - last_armed_ns > G_GINT64_CONSTANT (1000000000)) {
		last_armed_ns = now;
		alarm (watchdog_seconds);
	}
}

void
phase_step (int done)
{
	keep_alive ();
	int parts = on_terminal () ? 100 : 10;
	// With 800 steps off a terminal, step 79 gives 79 * 10 / 800 = 0 and prints nothing, while
	// step 80 gives 1 and prints. The product is 64-bit so that large counts cannot overflow, and
	// max keeps a phase of no steps from dividing by zero.
	int part = static_cast<int> (static_cast<gint64> (done) * parts / std::max (phase.steps, 1));
	gint64 now = now_ns ();
	bool new_second = on_terminal () && now - phase.shown_ns > G_GINT64_CONSTANT (1000000000);
	// The last step prints nothing, since end_phase writes the closing line. On a terminal an
	// unchanged part is still redrawn after a second, to keep the elapsed time moving.
	if (done >= phase.steps || (part == phase.shown && !new_second))
		return;
	phase.shown = part;
	phase.shown_ns = now;
	show (format ("%s: %s %d of %d (%.0f s)", phase.name, phase.step_name, done, phase.steps,
	              seconds_since (phase.start_ns)),
	      false);
}

void
end_phase ()
{
	stop_watching ();
	show (format ("%s: done in %.1f s", phase.name, seconds_since (phase.start_ns)), true);
}

void
stop_watching ()
{
	alarm (0);
}

/* --- the plug-in's log ------------------------------------------------- */

namespace {

/* The plug-in's debug lines that tell the host where it is. */
const char plugin_up[] = "com.tesk.Streamer is up, set the rotations properties.\n";
// Compared whole, newline included, like the line above; if the plug-in words either differently,
// its counter stands still.
const char plugin_gone[] = "com.tesk.Streamer disappeared from DBus.\n";
const char plugin_writes[] = "set property ";

} /* namespace */

std::atomic<int> warnings { 0 };
std::atomic<int> streamer_appearances { 0 };
std::atomic<int> streamer_vanishings { 0 };
std::atomic<gint64> last_up_ns { 0 };
// Must be given its size before the writes begin: write_log fills slots but does not grow it, and
// n_write_starts goes on counting past its end.
std::vector<gint64> write_starts;
std::atomic<size_t> n_write_starts { 0 };

/* Notes what the plug-in reports, then logs as GLib does by default: with
 * G_MESSAGES_DEBUG unset, its debug lines are made and dropped. */
GLogWriterOutput
write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
	// GLib gives graver levels lower numbers, so this takes in errors and criticals as well as
	// warnings. The mask drops the fatal and recursion flags, which would upset the comparison.
	if ((level & G_LOG_LEVEL_MASK) <= G_LOG_LEVEL_WARNING) {
		warnings++;
		break_progress_line ();
	} else if (level & G_LOG_LEVEL_DEBUG) {
		for (gsize i = 0; i < n_fields; i++) {
			if (g_strcmp0 (fields[i].key, "MESSAGE") != 0)
				continue;
			auto message = static_cast<const char *> (fields[i].value);
			if (strcmp (message, plugin_up) == 0) {
				// Stored before the counter rises, so that whoever sees the new count also finds
				// its time.
				last_up_ns = now_ns ();
				streamer_appearances++;
			} else if (strcmp (message, plugin_gone) == 0) {
				streamer_vanishings++;
			} else if (g_str_has_prefix (message, plugin_writes)) {
				// The atomic increment hands each logging thread a slot of its own.
				size_t n = n_write_starts++;
				if (n < write_starts.size ())
					write_starts[n] = now_ns ();
			}
		}
	}
	return g_log_writer_default (level, fields, n_fields, user_data);
}

/* --- processes --------------------------------------------------------- */

GSubprocess *
spawn (const std::vector<std::string> &argv, GSubprocessFlags flags)
{
	g_autoptr(GError) error = nullptr;
	GSubprocess *process = spawn_child (argv, flags, &error);
	if (process == nullptr)
		die ("cannot start " + argv[0], error);
	return process;
}

void
stop (GSubprocess *process)
{
	g_subprocess_send_signal (process, SIGTERM);
	g_subprocess_wait (process, nullptr, nullptr);
	// Uses up the caller's reference; the pointer must not be used afterwards.
	g_object_unref (process);
}

void
run_program (const std::vector<std::string> &args)
{
	// Holds pointers into args, which stays unchanged until the call returns. At least two
	// arguments are expected, as the failure message names both.
	std::vector<const char *> argv;
	for (const auto &arg : args)
		argv.push_back (arg.c_str ());
	argv.push_back (nullptr);

	g_autoptr(GError) error = nullptr;
	int status = 0;
	// Fails both when the program cannot be started and when it exits with an error; either way
	// error is filled in. Its standard error is left open, so its own complaint is seen.
	if (!g_spawn_sync (nullptr, const_cast<char **> (argv.data ()), nullptr,
	                   static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
	                   nullptr, nullptr, nullptr, nullptr, &status, &error) ||
	    !g_spawn_check_exit_status (status, &error))
		die (args[0] + " " + args[1] + " failed", error);
}

GSubprocess *
start_streamer (int n_channels)
{
	auto argv = built_program (options.streamer);
	argv.push_back ("--channels=" + std::to_string (n_channels));
	return spawn (argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
}

void
wait_for_streamer (bool owned)
{
	// Neither answer may be assumed: starting at 0 would end a wait for the name's absence before
	// the bus had been asked.
	int state = -1; /* not known yet */
	guint watch = g_bus_watch_name (
		G_BUS_TYPE_SYSTEM, "com.tesk.Streamer", G_BUS_NAME_WATCHER_FLAGS_NONE,
		[] (GDBusConnection *, const char *, const char *, gpointer data) {
			*static_cast<int *> (data) = 1;
		},
		[] (GDBusConnection *, const char *, gpointer data) {
			*static_cast<int *> (data) = 0;
		},
		&state, nullptr);
	while (state != (owned ? 1 : 0))
		g_main_context_iteration (nullptr, TRUE);
	// The watch holds the address of a local variable, so it must go before this returns.
	g_bus_unwatch_name (watch);
}

/* --- the host ---------------------------------------------------------- */

HostService *
make_host (guint n_channels)
{
	HostService *host = host_service_new ();
	for (guint i = 0; i < n_channels; i++) {
		// Channels 1, 2 and 3 start at 5, 15 and 25: with no two alike, a value written to the
		// wrong channel shows up in check_mirrored.
		g_autoptr(HostChannel) channel = host_channel_new (static_cast<int> (i) * 10 + 5);
		host_service_add_channel (host, channel);
	}
	return host;
}

void
init_plugin (HostService *host)
{
	g_autoptr(GError) error = nullptr;
	HostPluginInit init = host_load_plugin (options.plugin, nullptr, &error);
	if (init == nullptr)
		die (error->message);
	if (!init (G_OBJECT (host)))
		die ("rotation_service_plugin_init failed");
}

void
wait_for_plugin (const std::atomic<int> &counter, int count)
{
	// The count is a total since the process began, not a number of further callbacks; if it is
	// already reached, nothing is run.
	while (counter < count)
		g_main_context_iteration (nullptr, TRUE);
}

void
run_pending ()
{
	// Does not block: it stops at the first iteration that finds nothing ready.
	while (g_main_context_iteration (nullptr, FALSE))
		;
}

char *
channel_path (guint number)
{
	// Numbers start at 1, while the host's channels are indexed from 0. The caller frees the
	// string.
	return g_strdup_printf ("/com/tesk/Streamer/Video/Channel/%u", number);
}

namespace {

/* The streamer's Rotation of a channel, read back over the bus. */
int
streamer_rotation (GDBusConnection *bus, guint number)
{
	g_autofree char *path = channel_path (number);
	g_autoptr(GError) error = nullptr;
	// Naming the reply type makes a reply of another shape an error here, not a bad unpacking
	// below.
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
		bus, "com.tesk.Streamer", path, "org.freedesktop.DBus.Properties", "Get",
		g_variant_new ("(ss)", "com.tesk.Streamer.Video.Channel", "Rotation"),
		G_VARIANT_TYPE ("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
	if (reply == nullptr)
		die (std::string ("cannot read back ") + path, error);
	g_autoptr(GVariant) value = nullptr;
	g_variant_get (reply, "(v)", &value);
	return g_variant_get_int32 (value);
}

} /* namespace */

void
check_mirrored (GDBusConnection *bus, HostService *host, guint n, const char *after)
{
	for (guint i = 0; i < n; i++) {
		int expected = host_channel_get_rotation (host_service_get_channel (host, i));
		int actual = streamer_rotation (bus, i + 1);
		if (actual != expected)
			die (format ("after %s, channel %u has Rotation %d on the streamer and %d on the host",
			             after, i + 1, actual, expected));
	}
	// Counts every warning since the process started, not just those since the last check.
	if (warnings > 0)
		die (format ("the plug-in logged %d warnings (above)", warnings.load ()));
}
