/*
 * rotation-bench: what the plug-in costs the rotation service, next to what
 * bounds it.
 *
 * It starts a private dbus-daemon as the system bus and the stand-in
 * streamer in a process of its own, and acts as the host: it loads the
 * plug-in through GModule and initialises it with a HostService. Then it
 * measures, in one run:
 *
 *   (a) one g_object_set of current-rotation while the plug-in forwards it;
 *   (b) the work the plug-in must do for it, done directly: a new proxy with
 *       the plug-in's flags, the synchronous Set, the release;
 *   (c) the floor: one Set on a kept connection, a single round trip;
 *   (d) the scripted peer: one gdbus call process per change;
 *
 * interleaved round by round, so that a noisy machine weighs on all of them
 * alike; then the full push of 1, 16, 256 and 1024 channels, each in a fresh
 * process; the resident size over many live changes; and 8 threads changing
 * rotations at once against 1, under a watchdog.
 *
 * It prints a Markdown report and, with --output, also writes it into that
 * file between two markers, keeping what the file holds around them. The
 * exit status never judges a timing: it fails only when the bench could not
 * run, the plug-in logged a warning, the streamer ended up with other values
 * than the host, or the watchdog fired.
 */

#include <gio/gio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host-objects.h"
#include "private-bus.h"

namespace {

const char begin_marker[] = "<!-- rotation-bench: begin -->";
const char end_marker[] = "<!-- rotation-bench: end -->";

/* The plug-in's debug lines that tell the host where it is. */
const char plugin_up[] = "com.tesk.Streamer is up, set the rotations properties.\n";
const char plugin_gone[] = "com.tesk.Streamer disappeared from DBus.\n";
const char plugin_writes[] = "set property ";

const int push_sizes[] = { 1, 16, 256, 1024 };
const int push_first_writes = 16; /* looked at apart in every push */
const guint n_threads = 8;
const guint live_channels = 16; /* the threads use the first n_threads */
const unsigned watchdog_seconds = 30;

struct Options {
	char *plugin = nullptr;
	char *streamer = nullptr;
	char *bus_config = nullptr;
	char *output = nullptr;
	int rounds = 800;
	int warmup = 20000;
	int changes = 100000;
	int thread_changes = 1600;
	int thread_reps = 3;
	int push_reps = 5;
	int push_child = 0;
};

Options options;
std::string command_line;

gint64
now_ns ()
{
	struct timespec ts;
	clock_gettime (CLOCK_MONOTONIC, &ts);
	return static_cast<gint64> (ts.tv_sec) * G_GINT64_CONSTANT (1000000000) + ts.tv_nsec;
}

std::string
format (const char *fmt, ...) G_GNUC_PRINTF (1, 2);

std::string
format (const char *fmt, ...)
{
	va_list args;
	va_start (args, fmt);
	g_autofree char *text = g_strdup_vprintf (fmt, args);
	va_end (args);
	return text;
}

[[noreturn]] void
die (const std::string &message)
{
	g_printerr ("rotation-bench: %s\n", message.c_str ());
	exit (1);
}

/* --- watchdog: a phase that stops making progress ends the run ---------- */

char watchdog_message[128];

void
on_alarm (int)
{
	ssize_t written = write (STDERR_FILENO, watchdog_message, strlen (watchdog_message));
	(void) written;
	_exit (3);
}

/* From any thread: the phase has moved on, give it watchdog_seconds more. */
void
progress ()
{
	alarm (watchdog_seconds);
}

void
watch_phase (const char *phase)
{
	snprintf (watchdog_message, sizeof watchdog_message,
	          "rotation-bench: no progress in %s for %u s: deadlock?\n", phase, watchdog_seconds);
	progress ();
}

void
end_phase ()
{
	alarm (0);
}

/* --- the plug-in's log, as the host sees it ---------------------------- */

std::atomic<int> warnings { 0 };
std::atomic<int> ups { 0 };
std::atomic<int> gones { 0 };
std::atomic<gint64> last_up_ns { 0 };
/* In a push child: when each write began. */
std::vector<gint64> write_starts;
std::atomic<size_t> n_write_starts { 0 };

/* Notes what the plug-in reports, then logs as GLib does by default: with
 * G_MESSAGES_DEBUG unset, its debug lines are made and dropped. */
GLogWriterOutput
write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
	if ((level & G_LOG_LEVEL_MASK) <= G_LOG_LEVEL_WARNING) {
		warnings++;
	} else if (level & G_LOG_LEVEL_DEBUG) {
		for (gsize i = 0; i < n_fields; i++) {
			if (g_strcmp0 (fields[i].key, "MESSAGE") != 0)
				continue;
			auto message = static_cast<const char *> (fields[i].value);
			if (strcmp (message, plugin_up) == 0) {
				last_up_ns = now_ns ();
				ups++;
			} else if (strcmp (message, plugin_gone) == 0) {
				gones++;
			} else if (g_str_has_prefix (message, plugin_writes)) {
				size_t n = n_write_starts++;
				if (n < write_starts.size ())
					write_starts[n] = now_ns ();
			}
		}
	}
	return g_log_writer_default (level, fields, n_fields, user_data);
}

/* --- processes of our own ---------------------------------------------- */

GSubprocess *
spawn (const std::vector<std::string> &args, GSubprocessFlags flags)
{
	g_autoptr(GError) error = nullptr;
	GSubprocess *process = spawn_child (args, flags, &error);
	if (process == nullptr)
		die ("cannot start " + args[0] + ": " + error->message);
	return process;
}

void
stop (GSubprocess *process)
{
	g_subprocess_send_signal (process, SIGTERM);
	g_subprocess_wait (process, nullptr, nullptr);
	g_object_unref (process);
}

/* Runs the default main context until com.tesk.Streamer is owned, or not. */
void
wait_for_streamer (bool owned)
{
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
	g_bus_unwatch_name (watch);
}

/* The stand-in streamer. It prints a line per write: those go to
 * /dev/null, so that it never blocks on a full pipe. */
GSubprocess *
start_streamer (int n_channels)
{
	auto argv = built_program (options.streamer);
	argv.push_back ("--channels=" + std::to_string (n_channels));
	return spawn (argv, G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
}

/* Runs a program to its end, its output to /dev/null. */
void
run_program (const std::vector<std::string> &args)
{
	std::vector<const char *> argv;
	for (const auto &arg : args)
		argv.push_back (arg.c_str ());
	argv.push_back (nullptr);

	g_autoptr(GError) error = nullptr;
	int status = 0;
	if (!g_spawn_sync (nullptr, const_cast<char **> (argv.data ()), nullptr,
	                   static_cast<GSpawnFlags> (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
	                   nullptr, nullptr, nullptr, nullptr, &status, &error) ||
	    !g_spawn_check_exit_status (status, &error))
		die (args[0] + " " + args[1] + " failed: " + error->message);
}

/* --- the host ---------------------------------------------------------- */

HostService *
make_host (guint n_channels)
{
	HostService *host = host_service_new ();
	for (guint i = 0; i < n_channels; i++) {
		g_autoptr(HostChannel) channel = host_channel_new (static_cast<int> (i) * 10 + 5);
		host_service_add_channel (host, channel);
	}
	return host;
}

/* Loads the plug-in as the rotation service does and initialises it. */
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

/* Runs the default main context until the plug-in has run a presence
 * callback count times; the iteration that ran the last one has finished it. */
void
wait_for_plugin (const std::atomic<int> &counter, int count)
{
	while (counter < count)
		g_main_context_iteration (nullptr, TRUE);
}

/* What the host's main loop would have done meanwhile. */
void
run_pending ()
{
	while (g_main_context_iteration (nullptr, FALSE))
		;
}

char *
channel_path (guint number)
{
	return g_strdup_printf ("/com/tesk/Streamer/Video/Channel/%u", number);
}

/* The streamer's Rotation of a channel, read back over the bus. */
int
streamer_rotation (GDBusConnection *bus, guint number)
{
	g_autofree char *path = channel_path (number);
	g_autoptr(GError) error = nullptr;
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
		bus, "com.tesk.Streamer", path, "org.freedesktop.DBus.Properties", "Get",
		g_variant_new ("(ss)", "com.tesk.Streamer.Video.Channel", "Rotation"),
		G_VARIANT_TYPE ("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
	if (reply == nullptr)
		die (std::string ("cannot read back ") + path + ": " + error->message);
	g_autoptr(GVariant) value = nullptr;
	g_variant_get (reply, "(v)", &value);
	return g_variant_get_int32 (value);
}

/* Fails the run unless the streamer holds what the host holds in channels
 * 1 to n, and the plug-in logged no warning. */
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
	if (warnings > 0)
		die (format ("the plug-in logged %d warnings (above)", warnings.load ()));
}

/* --- the ways to write one change -------------------------------------- */

struct Live {
	HostService *host;
	GDBusConnection *bus; /* the process's system bus connection, kept */
	char *path;           /* of channel 1, which every way writes */
	int next_rotation = 1000;
};

GVariant *
set_parameters (int rotation)
{
	return g_variant_new ("(ssv)", "com.tesk.Streamer.Video.Channel", "Rotation",
	                      g_variant_new_int32 (rotation));
}

void
change_live (Live &live)
{
	host_channel_set_rotation (host_service_get_channel (live.host, 0), live.next_rotation++);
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
		die (std::string ("cannot make a proxy: ") + error->message);
	g_autoptr(GVariant) reply = g_dbus_proxy_call_sync (proxy, "Set", set_parameters (live.next_rotation++),
	                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
	if (reply == nullptr)
		die (std::string ("direct Set failed: ") + error->message);
}

void
change_floor (Live &live)
{
	g_autoptr(GError) error = nullptr;
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
		live.bus, "com.tesk.Streamer", live.path, "org.freedesktop.DBus.Properties", "Set",
		set_parameters (live.next_rotation++), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
	if (reply == nullptr)
		die (std::string ("raw Set failed: ") + error->message);
}

std::vector<std::string>
scripted_peer (const char *path, const std::string &rotation)
{
	return { "gdbus", "call", "--system", "--dest", "com.tesk.Streamer", "--object-path", path,
	         "--method", "org.freedesktop.DBus.Properties.Set", "com.tesk.Streamer.Video.Channel",
	         "Rotation", "<int32 " + rotation + ">" };
}

void
change_scripted (Live &live)
{
	run_program (scripted_peer (live.path, std::to_string (live.next_rotation++)));
}

/* The peer's program started and ended without the bus, to tell its start
 * from its work. */
void
start_peer_program (Live &)
{
	run_program ({ "gdbus", "help" });
}

struct Way {
	const char *label;
	void (*change) (Live &);
	std::vector<gint64> samples;
};

enum { LIVE, DIRECT, FLOOR, SCRIPTED, PEER_START, N_WAYS };
const int n_bus_ways = SCRIPTED + 1;

void
timed (Way &way, Live &live)
{
	gint64 start = now_ns ();
	way.change (live);
	way.samples.push_back (now_ns () - start);
	run_pending ();
	progress ();
}

/* Each round: (d), an untimed Set, then (a), (b) and (c) taking turns at
 * going first, then the peer's start alone. The peer's process leaves work
 * behind (its exit, its disconnection on the bus, cold caches) that would
 * fall on whatever comes next: the untimed Set takes it. */
void
interleave (Way *ways, Live &live, int rounds)
{
	for (int round = 0; round < rounds; round++) {
		timed (ways[SCRIPTED], live);
		change_floor (live);
		for (int w = 0; w < 3; w++)
			timed (ways[(round + w) % 3], live);
		timed (ways[PEER_START], live);
	}
}

/* --- figures ----------------------------------------------------------- */

double
median (std::vector<gint64> v)
{
	std::sort (v.begin (), v.end ());
	size_t n = v.size ();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double
percentile_99 (std::vector<gint64> v)
{
	std::sort (v.begin (), v.end ());
	size_t rank = std::max<size_t> ((v.size () * 99 + 99) / 100, 1); /* nearest rank */
	return static_cast<double> (v[rank - 1]);
}

std::string
us (double ns)
{
	return format ("%.1f µs", ns / 1000.0);
}

std::string
met (bool ok)
{
	return ok ? "met" : "**missed**";
}

long
resident_kib ()
{
	g_autofree char *status = nullptr;
	if (!g_file_get_contents ("/proc/self/status", &status, nullptr, nullptr))
		die ("cannot read /proc/self/status");
	const char *line = strstr (status, "\nVmRSS:");
	if (line == nullptr)
		die ("/proc/self/status has no VmRSS");
	return strtol (line + strlen ("\nVmRSS:"), nullptr, 10);
}

/* What the scheduler has given all threads of a process so far. */
struct Scheduled {
	gint64 cpu_ns;
	gint64 runs; /* times a thread was put on a CPU */
};

Scheduled
scheduled (const char *pid)
{
	g_autofree char *tasks = g_strdup_printf ("/proc/%s/task", pid);
	g_autoptr(GDir) dir = g_dir_open (tasks, 0, nullptr);
	if (dir == nullptr)
		die (std::string ("cannot read ") + tasks);
	Scheduled total {};
	for (const char *task; (task = g_dir_read_name (dir)) != nullptr;) {
		g_autofree char *path = g_build_filename (tasks, task, "schedstat", nullptr);
		g_autofree char *schedstat = nullptr;
		long long cpu = 0, waited = 0, runs = 0;
		if (g_file_get_contents (path, &schedstat, nullptr, nullptr) &&
		    sscanf (schedstat, "%lld %lld %lld", &cpu, &waited, &runs) == 3) {
			total.cpu_ns += cpu;
			total.runs += runs;
		}
	}
	return total;
}

std::string
machine_line ()
{
	std::string cpu = "unknown";
	g_autofree char *cpuinfo = nullptr;
	if (g_file_get_contents ("/proc/cpuinfo", &cpuinfo, nullptr, nullptr)) {
		g_auto(GStrv) lines = g_strsplit (cpuinfo, "\n", -1);
		for (char **line = lines; *line != nullptr; line++) {
			const char *colon = strchr (*line, ':');
			if (colon != nullptr && (g_str_has_prefix (*line, "model name") ||
			                         g_str_has_prefix (*line, "Model") ||
			                         g_str_has_prefix (*line, "Hardware"))) {
				g_autofree char *value = g_strdup (colon + 1);
				cpu = g_strstrip (value);
				break;
			}
		}
	}
	struct utsname uts;
	uname (&uts);
	return format ("CPU %s (%s), %u cores, kernel %s %s, GLib %u.%u.%u", cpu.c_str (), uts.machine,
	               g_get_num_processors (), uts.sysname, uts.release, glib_major_version,
	               glib_minor_version, glib_micro_version);
}

/* --- full push, each in a fresh process -------------------------------- */

/* The child: n channels, and no streamer at init. It prints the time from
 * the start of the plug-in's appearance callback to its return, which is
 * when the reply to the last Set is back, and the time of the first writes. */
int
run_push_child (int n)
{
	HostService *host = make_host (static_cast<guint> (n));
	write_starts.resize (static_cast<size_t> (n));
	watch_phase ("the full push");
	init_plugin (host);
	wait_for_plugin (gones, 1);
	if (ups > 0)
		die ("the streamer was there before the push");

	GSubprocess *streamer = start_streamer (n);
	wait_for_plugin (ups, 1);
	gint64 end = now_ns ();
	end_phase ();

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

struct Push {
	int channels;
	std::vector<gint64> totals;
	std::vector<gint64> firsts; /* of the first push_first_writes writes */
};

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
		die (std::string ("push child: ") + error->message);
	bool ok = g_subprocess_get_successful (child);
	g_object_unref (child);

	gint64 total = 0, first = 0;
	if (!ok || output == nullptr ||
	    sscanf (output, "%" G_GINT64_FORMAT " %" G_GINT64_FORMAT, &total, &first) != 2)
		die (format ("the push of %d channels failed", push.channels));
	push.totals.push_back (total);
	push.firsts.push_back (first);
}

/* Every size once a round, so that a slow spell of the machine falls on all. */
std::vector<Push>
measure_pushes (const char *self)
{
	std::vector<Push> pushes;
	for (int channels : push_sizes)
		pushes.push_back ({ channels, {}, {} });
	for (int rep = 0; rep < options.push_reps; rep++)
		for (auto &push : pushes) {
			wait_for_streamer (false);
			push_in_fresh_process (self, push);
		}
	return pushes;
}

/* --- what each way puts on the bus ------------------------------------- */

/* A message as the report names it. */
std::string
summary (const SeenMessage &message)
{
	switch (message.type) {
	case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
		return message.member;
	case G_DBUS_MESSAGE_TYPE_SIGNAL:
		return "signal " + message.member;
	case G_DBUS_MESSAGE_TYPE_ERROR:
		return "error " + message.error_name;
	default:
		return "reply";
	}
}

/* Every message on the bus while change() runs count times. */
std::vector<std::string>
monitored_messages (BusMonitor &monitor, Live &live, void (*change) (Live &), int count)
{
	std::vector<SeenMessage> seen;
	g_autoptr(GError) error = nullptr;
	if (!monitor.take (live.bus, &seen, &error)) /* what came before */
		die (std::string ("monitor: ") + error->message);

	for (int i = 0; i < count; i++) {
		change (live);
		run_pending ();
	}
	if (!monitor.take (live.bus, &seen, &error))
		die (std::string ("monitor: ") + error->message);

	std::vector<std::string> messages;
	for (const auto &message : seen)
		messages.push_back (summary (message));
	return messages;
}

struct BusUse {
	double messages;      /* per change */
	std::string sequence; /* of one change */
};

std::vector<BusUse>
measure_bus_use (Way *ways, Live &live)
{
	BusMonitor monitor;
	g_autoptr(GError) error = nullptr;
	if (!monitor.start (g_getenv ("DBUS_SYSTEM_BUS_ADDRESS"), &error))
		die (std::string ("monitor: ") + error->message);

	std::vector<BusUse> uses;
	for (int w = 0; w < n_bus_ways; w++) {
		const int count = w == SCRIPTED ? 10 : 100;
		BusUse use;
		use.messages = monitored_messages (monitor, live, ways[w].change, count).size () /
		               static_cast<double> (count);
		for (const auto &message : monitored_messages (monitor, live, ways[w].change, 1))
			use.sequence += (use.sequence.empty () ? "" : ", ") + message;
		uses.push_back (use);
	}

	return uses;
}

/* --- memory ------------------------------------------------------------ */

struct Memory {
	long warm_kib;
	long after_kib;
	double wall_per_change;
	double cpu_per_change[3]; /* this process, the bus, the streamer */
	double runs_per_change[3];
};

Memory
measure_memory (Live &live, const PrivateBus &bus, GSubprocess *streamer)
{
	Memory memory {};
	for (int i = 0; i < options.warmup; i++) {
		change_live (live);
		run_pending ();
		if (i % 1000 == 0)
			progress ();
	}
	memory.warm_kib = resident_kib ();

	const char *processes[] = { "self", bus.identifier (),
	                            g_subprocess_get_identifier (streamer) };
	Scheduled before[G_N_ELEMENTS (processes)];
	for (size_t p = 0; p < G_N_ELEMENTS (processes); p++)
		before[p] = scheduled (processes[p]);
	gint64 start = now_ns ();
	for (int i = 0; i < options.changes; i++) {
		change_live (live);
		run_pending ();
		if (i % 1000 == 0)
			progress ();
	}
	double changes = std::max (options.changes, 1);
	memory.wall_per_change = (now_ns () - start) / changes;
	for (size_t p = 0; p < G_N_ELEMENTS (processes); p++) {
		Scheduled after = scheduled (processes[p]);
		memory.cpu_per_change[p] = (after.cpu_ns - before[p].cpu_ns) / changes;
		memory.runs_per_change[p] = (after.runs - before[p].runs) / changes;
	}

	memory.after_kib = resident_kib ();
	return memory;
}

/* --- threads ----------------------------------------------------------- */

struct ThreadWork {
	HostChannel *channel;
	int changes;
	int first_rotation;
	std::atomic<guint> *done;
};

gpointer
change_from_thread (gpointer data)
{
	auto work = static_cast<ThreadWork *> (data);
	for (int k = 0; k < work->changes; k++) {
		host_channel_set_rotation (work->channel, work->first_rotation + k);
		if (k % 100 == 0)
			progress ();
	}
	(*work->done)++;
	g_main_context_wakeup (nullptr);
	return nullptr;
}

/* Changes per second with this many threads, each on a channel of its own,
 * while the main thread runs the main context as the host does. */
double
threaded_throughput (Live &live, guint threads)
{
	std::atomic<guint> done { 0 };
	int per_thread = options.thread_changes / static_cast<int> (threads);
	std::vector<ThreadWork> work (threads);
	std::vector<GThread *> handles;

	gint64 start = now_ns ();
	for (guint t = 0; t < threads; t++) {
		work[t] = { host_service_get_channel (live.host, t), per_thread, live.next_rotation, &done };
		live.next_rotation += per_thread;
		handles.push_back (g_thread_new ("changer", change_from_thread, &work[t]));
	}
	while (done < threads)
		g_main_context_iteration (nullptr, TRUE);
	gint64 elapsed = now_ns () - start;
	for (GThread *handle : handles)
		g_thread_join (handle);
	run_pending ();

	return per_thread * threads / (elapsed / 1e9);
}

struct Threads {
	double one;   /* changes per second */
	double eight;
};

Threads
measure_threads (Live &live)
{
	std::vector<double> one, eight;
	for (int rep = 0; rep < options.thread_reps; rep++) {
		one.push_back (threaded_throughput (live, 1));
		eight.push_back (threaded_throughput (live, n_threads));
	}
	std::sort (one.begin (), one.end ());
	std::sort (eight.begin (), eight.end ());
	return { one[one.size () / 2], eight[eight.size () / 2] };
}

/* --- report ------------------------------------------------------------ */

struct Figures {
	std::vector<Push> pushes;
	Way *ways;
	std::vector<BusUse> bus_use;
	Memory memory;
	Threads threads;
	double seconds;
};

std::string
shell_command (const std::vector<std::string> &argv)
{
	std::string command;
	for (const auto &arg : argv) {
		g_autofree char *quoted = g_shell_quote (arg.c_str ());
		bool plain = arg.find_first_of (" '\"<>$\\") == std::string::npos;
		command += (command.empty () ? "" : " ") + (plain ? arg : std::string (quoted));
	}
	return command;
}

std::string
report (const Figures &f)
{
	const Way *ways = f.ways;
	double a = median (ways[LIVE].samples), b = median (ways[DIRECT].samples);
	double c = median (ways[FLOOR].samples), d = median (ways[SCRIPTED].samples);

	double per_16 = 0, worst = 0;
	for (const auto &push : f.pushes)
		if (push.channels == 16)
			per_16 = median (push.totals) / 16;
	for (const auto &push : f.pushes)
		if (push.channels >= 16)
			worst = std::max (worst, std::fabs (median (push.totals) / push.channels / per_16 - 1));
	long growth = f.memory.after_kib - f.memory.warm_kib;

	std::string r;
	r += "Machine: " + machine_line () + ".\n\n";
	r += "Command: `" + command_line + "`, as `make bench` runs it from a build with "
	     "`--buildtype=release` (assertions on), `G_MESSAGES_DEBUG` unset.\n\n";
	r += format ("The run took %.0f s.\n\n", f.seconds);

	r += "### Goals\n\n| goal | measured | |\n|---|---:|---|\n";
	r += format ("| a/b ≤ 1.05 | %.3f | %s |\n", a / b, met (a / b <= 1.05).c_str ());
	r += format ("| a/c ≤ 2.2 | %.2f | %s |\n", a / c, met (a / c <= 2.2).c_str ());
	r += format ("| d/a ≥ 8 | %.1f | %s |\n", d / a, met (d / a >= 8).c_str ());
	r += format ("| full push, cost per channel flat within ±15 %% from 16 to 1024 channels | "
	             "%.1f %% at most | %s |\n", worst * 100, met (worst <= 0.15).c_str ());
	r += format ("| resident growth ≤ 64 KiB over %d live changes | %ld KiB | %s |\n", options.changes,
	             growth, met (growth <= 64).c_str ());
	r += format ("| %u threads changing rotations at once: no deadlock | none | met |\n\n", n_threads);

	r += format ("### One change, the ways interleaved over %d rounds\n\n", options.rounds);
	r += "| way | median | p99 | bus messages |\n|---|---:|---:|---:|\n";
	for (int w = 0; w < N_WAYS; w++)
		r += format ("| %s | %s | %s | %s |\n", ways[w].label, us (median (ways[w].samples)).c_str (),
		             us (percentile_99 (ways[w].samples)).c_str (),
		             w < n_bus_ways ? format ("%.1f", f.bus_use[w].messages).c_str () : "—");
	r += format ("\nRatios of the medians: a/b %.3f, a/c %.2f, d/a %.1f; and b/c %.2f, what the "
	             "mandated work costs against the floor.\n\n", a / b, a / c, d / a, b / c);
	r += "Each round runs (d), an untimed `Set` that takes what the peer's process leaves behind "
	     "(its exit and disconnection, cold caches), then (a), (b) and (c), taking turns at going "
	     "first, then the peer's start alone. (d) runs `" +
	     shell_command (scripted_peer ("/com/tesk/Streamer/Video/Channel/1", "N")) +
	     "`, N the value.\n\n";
	r += "One change on the bus, as a monitor on it sees it (outside the timed runs):\n\n";
	for (int w = 0; w < n_bus_ways; w++)
		r += format ("- (%c): %s\n", 'a' + w, f.bus_use[w].sequence.c_str ());
	r += "\n";

	r += format ("### Full push, each in a fresh process (medians of %d)\n\n", options.push_reps);
	r += "Timed from the start of the plug-in's appearance callback (the streamer appears after "
	     "the plug-in was initialised) to its return, when the reply to the last `Set` is back.\n\n";
	r += format ("| channels | total | per channel | against 16 | first %d writes, each | "
	             "the writes after them, each |\n|---:|---:|---:|---:|---:|---:|\n", push_first_writes);
	for (const auto &push : f.pushes) {
		int n = push.channels;
		double total = median (push.totals), first = median (push.firsts);
		r += format ("| %d | %.2f ms | %s | %s | %s | %s |\n", n, total / 1e6, us (total / n).c_str (),
		             n >= 16 ? format ("%+.1f %%", (total / n / per_16 - 1) * 100).c_str () : "—",
		             us (first / std::min (n, push_first_writes)).c_str (),
		             n > push_first_writes ? us ((total - first) / (n - push_first_writes)).c_str () : "—");
	}
	r += "\n";

	const Memory &m = f.memory;
	r += "### Memory\n\n| resident size (VmRSS) | |\n|---|---:|\n";
	r += format ("| after a warm-up of %d live changes | %ld KiB |\n", options.warmup, m.warm_kib);
	r += format ("| after %d more | %ld KiB |\n", options.changes, m.after_kib);
	r += format ("| growth | %ld KiB |\n\n", growth);
	r += format ("Those %d changes took %s each. Per change, from `/proc/PID/task/*/schedstat` "
	             "(all threads):\n\n| process | CPU time | times put on a CPU |\n|---|---:|---:|\n",
	             options.changes, us (m.wall_per_change).c_str ());
	const char *names[] = { "this one: the host, the plug-in, GDBus's worker thread", "`dbus-daemon`",
	                        "the streamer" };
	double cpu = 0, runs = 0;
	for (int p = 0; p < 3; p++) {
		r += format ("| %s | %s | %.1f |\n", names[p], us (m.cpu_per_change[p]).c_str (),
		             m.runs_per_change[p]);
		cpu += m.cpu_per_change[p];
		runs += m.runs_per_change[p];
	}
	r += format ("| together | %s | %.1f |\n\n", us (cpu).c_str (), runs);

	r += format ("### Threads (%d changes a run, medians of %d runs)\n\n", options.thread_changes,
	             options.thread_reps);
	r += "| threads changing rotations at once, each its own channel | changes per second |\n|---:|---:|\n";
	r += format ("| 1 | %.0f |\n| %u | %.0f (%.2f × 1 thread) |\n\n", f.threads.one, n_threads,
	             f.threads.eight, f.threads.eight / f.threads.one);
	r += format ("No deadlock: no run went %u s without a change finishing, and the streamer then "
	             "held each channel's last value.\n", watchdog_seconds);
	return r;
}

void
write_report (const std::string &text)
{
	fputs (text.c_str (), stdout);
	if (options.output == nullptr)
		return;

	std::string before = "# Benchmarks\n\n", after = "\n";
	g_autofree char *old = nullptr;
	if (g_file_get_contents (options.output, &old, nullptr, nullptr)) {
		const char *begin = strstr (old, begin_marker);
		const char *end = begin != nullptr ? strstr (begin, end_marker) : nullptr;
		if (begin != nullptr && end != nullptr) {
			before.assign (old, static_cast<size_t> (begin - old));
			after = end + strlen (end_marker);
		}
	}
	std::string file = before + begin_marker + "\n" + text + end_marker + after;
	g_autoptr(GError) error = nullptr;
	if (!g_file_set_contents (options.output, file.c_str (), -1, &error))
		die (std::string ("cannot write the report: ") + error->message);
	g_print ("\nWritten to %s.\n", options.output);
}

int
run_bench (const char *self)
{
	gint64 start = now_ns ();
	Figures figures;
	/* Its complaint that it may not raise its file limit is not of interest. */
	PrivateBus bus;
	g_autoptr(GError) error = nullptr;
	if (!bus.start (options.bus_config, true, &error))
		die (std::string ("cannot start dbus-daemon: ") + error->message);

	/* The pushes first, while no streamer runs here: each child starts its own. */
	figures.pushes = measure_pushes (self);

	GSubprocess *streamer = start_streamer (live_channels);
	wait_for_streamer (true);
	HostService *host = make_host (live_channels);
	watch_phase ("the first push");
	init_plugin (host);
	wait_for_plugin (ups, 1);

	g_autoptr(GDBusConnection) connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	g_autofree char *path = channel_path (1);
	Live live { host, connection, path };
	check_mirrored (connection, host, live_channels, "the first push");

	Way ways[N_WAYS] = {
		{ "(a) live change: `g_object_set` of `current-rotation`, the plug-in forwarding it", change_live, {} },
		{ "(b) the mandated work done directly: new proxy, `Set`, release", change_direct, {} },
		{ "(c) the floor: one `Set` on a kept connection", change_floor, {} },
		{ "(d) the scripted peer: one `gdbus call` process", change_scripted, {} },
		{ "for reference: one `gdbus help` process, the peer's start and exit alone", start_peer_program, {} },
	};
	for (auto &way : ways)
		way.samples.reserve (static_cast<size_t> (options.rounds));
	watch_phase ("the interleaved run");
	interleave (ways, live, std::max (options.rounds / 10, 1));
	for (auto &way : ways)
		way.samples.clear ();
	interleave (ways, live, options.rounds);
	figures.ways = ways;
	/* (b), (c) and (d) wrote behind the plug-in's back; one more change puts
	 * the host's value back. */
	change_live (live);
	check_mirrored (connection, host, 1, "the interleaved run");

	watch_phase ("counting messages");
	figures.bus_use = measure_bus_use (ways, live);
	change_live (live);

	watch_phase ("the memory run");
	figures.memory = measure_memory (live, bus, streamer);
	check_mirrored (connection, host, 1, "the memory run");

	watch_phase ("the threaded runs");
	figures.threads = measure_threads (live);
	end_phase ();
	check_mirrored (connection, host, n_threads, "the threaded runs");

	stop (streamer);
	bus.stop (SIGTERM);
	g_object_unref (host); /* the plug-in keeps the channels */
	figures.seconds = (now_ns () - start) / 1e9;
	write_report (report (figures));
	return 0;
}

} /* namespace */

int
main (int argc, char **argv)
{
	/* The plug-in's debug lines are made and dropped, as in a host. */
	g_unsetenv ("G_MESSAGES_DEBUG");
	g_log_set_writer_func (write_log, nullptr, nullptr);
	signal (SIGALRM, on_alarm);
	command_line = shell_command (std::vector<std::string> (argv, argv + argc));

	const GOptionEntry entries[] = {
		{ "plugin", 0, 0, G_OPTION_ARG_FILENAME, &options.plugin,
		  "The built plug-in (required)", "PATH" },
		{ "streamer", 0, 0, G_OPTION_ARG_FILENAME, &options.streamer,
		  "The built stand-in streamer (required)", "PATH" },
		{ "bus-config", 0, 0, G_OPTION_ARG_FILENAME, &options.bus_config,
		  "dbus-daemon configuration of the private bus (required)", "PATH" },
		{ "output", 'o', 0, G_OPTION_ARG_FILENAME, &options.output,
		  "Also write the report into FILE, between its markers", "FILE" },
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
		{ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
	};
	g_autoptr(GOptionContext) context = g_option_context_new ("- measure the streamer plug-in");
	g_option_context_set_summary (context,
		"Measures what forwarding a rotation costs the host, against the work it\n"
		"requires, a single D-Bus round trip and a gdbus call process, on a\n"
		"private bus with the stand-in streamer. Prints a Markdown report.");
	g_option_context_add_main_entries (context, entries, nullptr);
	g_autoptr(GError) error = nullptr;
	if (!g_option_context_parse (context, &argc, &argv, &error)) {
		g_printerr ("rotation-bench: %s\n", error->message);
		return 2;
	}
	if (argc > 1) {
		g_printerr ("rotation-bench: unexpected argument \"%s\"\n", argv[1]);
		return 2;
	}
	if (options.plugin == nullptr || options.streamer == nullptr ||
	    (options.push_child == 0 && options.bus_config == nullptr)) {
		g_printerr ("rotation-bench: --plugin, --streamer and --bus-config are required\n");
		return 2;
	}
	if (options.rounds < 1 || options.warmup < 0 || options.changes < 1 || options.push_reps < 1 ||
	    options.thread_reps < 1 || options.thread_changes < static_cast<int> (n_threads)) {
		g_printerr ("rotation-bench: counts start at 1 (--warmup at 0, --thread-changes at %u)\n",
		            n_threads);
		return 2;
	}

	if (options.push_child > 0)
		return run_push_child (options.push_child);

	g_autofree char *self = g_find_program_in_path (argv[0]);
	if (self == nullptr)
		die (std::string ("cannot find this program as ") + argv[0]);
	return run_bench (self);
}
