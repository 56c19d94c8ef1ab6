/*
 * What the bench's files share: its options, the phases it reports and
 * watches, the plug-in's log as the host sees it, the processes it runs, the
 * host it plays, and the figures each measurement hands to the report.
 */
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "host-objects.h"
#include "private-bus.h"

/* --- options and constants --------------------------------------------- */

struct Options {
	char *plugin = nullptr;
	char *streamer = nullptr;
	char *bus_config = nullptr;
	char **outputs = nullptr; /* files to write the report into */
	int runs = 3;
	int rounds = 800;
	int warmup = 20000;
	int changes = 100000;
	int thread_changes = 1600;
	int thread_reps = 3;
	int push_reps = 5;
	int push_child = 0;
	gboolean run_child = FALSE; /* one run, its figures on standard output */
};

extern Options options;
extern std::string command_line;

constexpr int push_sizes[] = { 1, 16, 256, 1024 };
constexpr int push_first_writes = 16; /* looked at apart in every push */
constexpr guint n_threads = 8;
constexpr guint live_channels = 16; /* the threads use the first n_threads */
constexpr unsigned watchdog_seconds = 30;

/* --- small helpers ------------------------------------------------------ */

gint64 now_ns ();
std::string format (const char *fmt, ...) G_GNUC_PRINTF (1, 2);
[[noreturn]] void die (const std::string &message);
/* "what: the error's message" */
[[noreturn]] void die (const std::string &what, const GError *error);
/* The command line as a shell would take it, quoted only where it must be. */
std::string shell_command (const std::vector<std::string> &argv);

/* The q-quantile of samples, interpolated between the two nearest ranks
 * (0.5 is the median). */
template <typename T>
double
quantile (std::vector<T> samples, double q)
{
	if (samples.empty ())
		return 0;
	std::sort (samples.begin (), samples.end ());
	double rank = q * static_cast<double> (samples.size () - 1);
	size_t below = static_cast<size_t> (rank);
	size_t above = std::min (below + 1, samples.size () - 1);
	return samples[below] + (rank - static_cast<double> (below)) * (samples[above] - samples[below]);
}

template <typename T>
double
median (const std::vector<T> &samples)
{
	return quantile (samples, 0.5);
}

/* --- phases: what the bench is doing, shown as it goes, and a watchdog -- */

/* Starts a phase of steps steps, each a step_name ("round", "change"), and
 * says so on standard error: a line now and at every tenth of it, or one
 * line kept up to date on a terminal. A phase that makes no step for
 * watchdog_seconds ends the run: a deadlock. */
void begin_phase (const char *name, int steps, const char *step_name);
/* From the main thread: done steps of the phase are done. */
void phase_step (int done);
/* From any thread: the phase still moves, though no step is done yet. */
void keep_alive ();
/* Says how long the phase took, and disarms the watchdog. */
void end_phase ();
/* The watchdog alone, silent, for a process whose output is a figure. */
void watch_silently (const char *name);
void stop_watching ();

/* --- the plug-in's log, as the host sees it ---------------------------- */

extern std::atomic<int> warnings;
extern std::atomic<int> streamer_appearances; /* the plug-in saw the streamer appear */
extern std::atomic<int> streamer_vanishings;  /* ... or vanish */
extern std::atomic<gint64> last_up_ns;
/* In a push child: when each write began, for as many as it has room for. */
extern std::vector<gint64> write_starts;
extern std::atomic<size_t> n_write_starts;

GLogWriterOutput write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                            gpointer user_data);

/* --- processes --------------------------------------------------------- */

GSubprocess *spawn (const std::vector<std::string> &argv, GSubprocessFlags flags);
/* SIGTERM, then waits for it and drops it. */
void stop (GSubprocess *process);
/* Runs a program to its end, its output to /dev/null; dies if it fails. */
void run_program (const std::vector<std::string> &argv);
/* The stand-in streamer, its output to /dev/null so that it never blocks. */
GSubprocess *start_streamer (int n_channels);
/* Runs the default main context until com.tesk.Streamer is owned, or not. */
void wait_for_streamer (bool owned);

/* --- the host ---------------------------------------------------------- */

HostService *make_host (guint n_channels);
/* Loads the plug-in as the rotation service does and initialises it. */
void init_plugin (HostService *host);
/* Runs the default main context until the plug-in has run a presence
 * callback count times; the iteration that ran the last one has finished it. */
void wait_for_plugin (const std::atomic<int> &counter, int count);
/* What the host's main loop would have done meanwhile. */
void run_pending ();
char *channel_path (guint number);
/* Fails the run unless the streamer holds what the host holds in channels
 * 1 to n, and the plug-in logged no warning. */
void check_mirrored (GDBusConnection *bus, HostService *host, guint n, const char *after);

/* --- the ways to write one change (live.cpp) --------------------------- */

struct Live {
	HostService *host;
	GDBusConnection *bus; /* the process's system bus connection, kept */
	char *path;           /* of channel 1, which every way writes */
	HostChannel *unwatched = nullptr; /* a channel of no host, an empty handler on it */
	int next_rotation = 1000;
};

/* (a) to (d), then the peer's program alone and the notification alone,
 * which are on no bus. */
enum Way { LIVE, DIRECT, KEPT_CONNECTION, SCRIPTED, PEER_START, NOTIFICATION, N_WAYS };
constexpr int n_bus_ways = SCRIPTED + 1;

/* What ran just before a sample: the other ways in this process (back to
 * back, every cache warm), or another process (the caches that only this
 * way uses cold). (d) and the peer's start are processes, and cold only. */
enum Regime { HOT, COLD, N_REGIMES };

extern const char *const way_labels[N_WAYS];
extern const char *const regime_labels[N_REGIMES];
/* One change, written the way's way. */
void change (Way way, Live &live);
/* (d)'s command line, with rotation as its value. */
std::vector<std::string> scripted_peer (const char *path, const std::string &rotation);

struct WaySamples {
	std::vector<gint64> of[N_REGIMES][N_WAYS]; /* ns, one a round */
};
WaySamples measure_ways (Live &live);

/* --- the other figures, a file each ------------------------------------ */

struct Push {
	int channels;
	std::vector<gint64> totals;
	std::vector<gint64> firsts; /* of the first push_first_writes writes */
};
/* Each size of push in fresh processes of self, which start their own
 * streamer; none may run here meanwhile. */
std::vector<Push> measure_pushes (const char *self);
/* A fresh process's side: prints the times of one push of n channels. */
int run_push_child (int n);

struct BusUse {
	double messages;      /* per change */
	double calls;         /* method calls per change */
	double replies;       /* replies and errors per change */
	std::string sequence; /* of one change */
};
std::vector<BusUse> measure_bus_use (Live &live);

struct Memory {
	long warm_kib;
	long after_kib;
	double wall_per_change;
	double cpu_per_change[3]; /* this process, the bus, the streamer */
	double scheduled_runs_per_change[3]; /* times each process was scheduled */
};
Memory measure_memory (Live &live, const PrivateBus &bus, GSubprocess *streamer);

/* Changes per second from one thread, and from n_threads at once. */
struct Threads {
	double one_thread;
	double n_threads_rate;
};
Threads measure_threads (Live &live);

/* What one run measured. */
struct Figures {
	std::vector<Push> pushes;
	WaySamples ways;
	std::vector<BusUse> bus_use;
	Memory memory;
	Threads threads;
	double seconds;
	std::string load_before; /* the machine's load averages, from /proc/loadavg */
	std::string load_after;
};
/* The load averages over 1, 5 and 15 minutes, as /proc/loadavg has them. */
std::string load_averages ();

/* --- the runs (runs.cpp) and the report (report.cpp) ------------------- */

/* A run's figures as text, and back; the text comes from a run of the same
 * build. */
std::string figures_to_text (const Figures &figures);
Figures figures_from_text (const char *text);

/* One run: a bus and a streamer of its own, every measurement. */
Figures measure_run (const char *self);
/* options.runs runs, each in a fresh process of self (one run alone, in this
 * one), one after the other. */
struct Runs {
	std::vector<Figures> of;
	double seconds;
	std::string load_before;
	std::string load_after;
};
Runs measure_runs (const char *self);

/* The goals over the runs, and the report that begins with them. */
std::string goals (const Runs &runs);
std::string report (const Runs &runs);
/* Prints the report, and writes it into each of options.outputs. */
void write_report (const Runs &runs);
