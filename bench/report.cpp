/*
 * The report of the runs: the goals, each judged on the median of the runs
 * with their spread beside it, then run by run, the context they sit in, and
 * every figure behind them as the median of the runs' own, in Markdown.
 * Written into a file, it goes between two markers and what the file holds
 * around them stays.
 */
#include "bench.h"

#include <sched.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// write_into finds an earlier report by these exact texts and writes both back, so the next run
// can find them again. If either text changes, files that hold the old pair are refused until they
// are edited by hand.
const char begin_marker[] = "<!-- rotation-bench: begin -->";
const char end_marker[] = "<!-- rotation-bench: end -->";

// Takes nanoseconds and keeps one decimal: 12345 gives "12.3 µs".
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

// The CPU name stays "unknown" when /proc/cpuinfo cannot be read or has none of the three keys.
std::string
machine_line ()
{
	std::string cpu = "unknown";
	g_autofree char *cpuinfo = nullptr;
	if (g_file_get_contents ("/proc/cpuinfo", &cpuinfo, nullptr, nullptr)) {
		g_auto(GStrv) lines = g_strsplit (cpuinfo, "\n", -1);
		for (char **line = lines; *line != nullptr; line++) {
			// The prefixes are case-sensitive, so a line "model : 85" is passed over and "model
			// name" is the one taken. The first match ends the search, as further cores would
			// repeat the key.
			const char *colon = strchr (*line, ':');
			if (colon != nullptr && (g_str_has_prefix (*line, "model name") ||
			                         g_str_has_prefix (*line, "Model") ||
			                         g_str_has_prefix (*line, "Hardware"))) {
				// g_strstrip trims in place and returns a pointer into value, so cpu has to take
				// its own copy here, before value is freed at the end of the block.
				g_autofree char *value = g_strdup (colon + 1);
				cpu = g_strstrip (value);
				break;
			}
		}
	}
	/* Pinned (taskset), the bench says to which of them. */
	guint cores = g_get_num_processors ();
	// Stays empty when the affinity cannot be read or allows no fewer CPUs than cores; the line
	// then goes straight from the core count to the kernel.
	std::string pinned;
	cpu_set_t allowed;
	if (sched_getaffinity (0, sizeof allowed, &allowed) == 0 &&
	    static_cast<guint> (CPU_COUNT (&allowed)) < cores) {
		std::string list;
		for (guint i = 0; i < CPU_SETSIZE; i++)
			if (CPU_ISSET (i, &allowed))
				list += (list.empty () ? "" : ", ") + std::to_string (i);
		pinned = format (", the bench pinned to %d of them (%s)", CPU_COUNT (&allowed), list.c_str ());
	}
	struct utsname uts;
	uname (&uts);
	// The lower-case glib_*_version variables come from the GLib loaded at run time, not from the
	// headers the bench was built with.
	return format ("CPU %s (%s), %u cores%s, kernel %s %s, GLib %u.%u.%u", cpu.c_str (), uts.machine,
	               cores, pinned.c_str (), uts.sysname, uts.release, glib_major_version,
	               glib_minor_version, glib_micro_version);
}

} /* namespace */

// Gives "unknown" instead of ending the bench: the load is context that the report prints as text,
// and no goal is computed from it.
std::string
load_averages ()
{
	g_autofree char *loadavg = nullptr;
	double one = 0, five = 0, fifteen = 0;
	if (!g_file_get_contents ("/proc/loadavg", &loadavg, nullptr, nullptr) ||
	    sscanf (loadavg, "%lf %lf %lf", &one, &five, &fifteen) != 3)
		return "unknown";
	return format ("%.2f, %.2f, %.2f", one, five, fifteen);
}

namespace {

/* The figures of one regime that the goals and the context stand on. */
struct RegimeFigures {
	// In nanoseconds. regime_figures fills the struct by position, so the order of these fields
	// matters.
	double a, b, c, notification; /* medians */
	std::vector<double> ratios;   /* a/b of each round: both ran in it, one after the other */

	// The ratio of the two medians, which is what the goals judge, not the median of ratios. With
	// a = 108000, b = 100000 and notification = 2000, ab () is 1.08, bound () is 1.02 and own ()
	// is 6000 ns.
	double ab () const { return a / b; }
	/* (a) does all that (b) does and is notified: a/b cannot fall below this. */
	double bound () const { return 1 + notification / b; }
	/* What (a) costs beyond (b)'s work and the notification: the plug-in's own path. */
	double own () const { return a - b - notification; }
};

RegimeFigures
regime_figures (const std::vector<gint64> (&ways)[N_WAYS])
{
	RegimeFigures r { median (ways[LIVE]), median (ways[DIRECT]), median (ways[KEPT_CONNECTION]),
	                  median (ways[NOTIFICATION]), {} };
	const auto &a = ways[LIVE], &b = ways[DIRECT];
	// Sample i of both ways must come from the same round for the ratio to mean anything. The loop
	// ends with the shorter list, so a sample without a partner is not used.
	for (size_t i = 0; i < a.size () && i < b.size (); i++)
		r.ratios.push_back (static_cast<double> (a[i]) / static_cast<double> (b[i]));
	return r;
}

/* What one run's figures give the goals and the context. */
struct RunFigures {
	// hot holds the changes run back to back, cold those run right after another process.
	RegimeFigures hot, cold;
	/* The same 5 % for the plug-in's own path, over what bounds a/b there. */
	double cold_goal;
	// Nanoseconds per channel in the push of 16, the base for worst and for the "against 16"
	// column.
	double per_16;
	double worst; /* the push per channel, furthest from 16 channels' */
	// In KiB, and negative when the resident size shrank, which meets the goal as well.
	long growth;
	double calls, replies, others; /* per write of (a) */
	double threads_ratio;
};

RunFigures
run_figures (const Figures &f)
{
	// Filled by position: the two regimes, then a zero for each of the eight figures computed
	// below. A field added to RunFigures needs its place here too.
	RunFigures r { regime_figures (f.ways.of[HOT]), regime_figures (f.ways.of[COLD]), 0, 0, 0, 0,
	               0, 0, 0, 0 };
	// With a notification of 2 % of (b), the bound is 1.02 and the goal 1.07.
	r.cold_goal = r.cold.bound () + 0.05;
	// This loop has to finish before the next one, which divides by per_16. It relies on a push of
	// 16 channels being among the sizes; without one per_16 would stay 0.
	for (const auto &push : f.pushes)
		if (push.channels == 16)
			r.per_16 = median (push.totals) / 16;
	// A fraction without sign, so a cheaper channel counts as much as a dearer one. If 16 channels
	// take 1.6 ms (100 µs each), 256 take 28.16 ms (110 µs) and 1024 take 87.04 ms (85 µs), the
	// distances are 0, 0.10 and 0.15, and worst is 0.15. Sizes below 16 are outside the goal.
	for (const auto &push : f.pushes)
		if (push.channels >= 16)
			r.worst = std::max (r.worst, std::fabs (median (push.totals) / push.channels / r.per_16 - 1));
	r.growth = f.memory.after_kib - f.memory.warm_kib;
	const BusUse &write = f.bus_use[LIVE];
	r.calls = write.calls;
	r.replies = write.replies;
	// What is neither a call nor a reply: 7 messages with 3 calls and 3 replies leave 1.
	r.others = write.messages - write.calls - write.replies;
	r.threads_ratio = f.threads.n_threads_rate / f.threads.one_thread;
	return r;
}

// These predicates judge a single run, for met_in and the run-by-run table. goals () repeats the
// limits 1.05, 3, 0.15 and 64 for the medians, and its row texts name them again, so a limit has
// to be changed in all of these places.
bool ab_hot_met (const RunFigures &r) { return r.hot.ab () <= 1.05; }
// Judged against the run's own goal, which moves with its e/b, while goals () compares the median
// ratio with the median goal. The two verdicts can therefore differ.
bool ab_cold_met (const RunFigures &r) { return r.cold.ab () <= r.cold_goal; }
// An exact comparison: 3.01 calls per write would be printed as 3.0 and still miss.
bool bus_met (const RunFigures &r) { return r.calls == 3 && r.replies == 3 && r.others == 0; }
bool push_met (const RunFigures &r) { return r.worst <= 0.15; }
bool memory_met (const RunFigures &r) { return r.growth <= 64; }

/* One figure of every run, for its median and spread. */
struct OverRuns {
	std::vector<double> values;

	double mid () const { return median (values); }
	// Needs at least one value: for an empty list min_element returns end (), which must not be
	// dereferenced. The same holds for high ().
	double low () const { return *std::min_element (values.begin (), values.end ()); }
	double high () const { return *std::max_element (values.begin (), values.end ()); }
	/* "low to high", each as fmt has it, or the one value of them all. */
	std::string range (const char *fmt, double scale = 1) const
	{
		// Compares the printed texts, not the numbers: 1.0312 and 1.0314 with "%.3f" give "1.031
		// in each". The scale is applied before printing, so 100 turns a fraction into per cent.
		std::string low_text = format (fmt, low () * scale), high_text = format (fmt, high () * scale);
		return low_text == high_text ? low_text + " in each" : low_text + " to " + high_text;
	}
};

// Applies of to every item, keeping their order, and casts to double so that whole-number figures
// such as growth share the same median and range code.
template <typename Item, typename Of>
OverRuns
over (const std::vector<Item> &items, Of of)
{
	OverRuns o;
	for (const auto &item : items)
		o.values.push_back (static_cast<double> (of (item)));
	return o;
}

// Counts the runs that pass on their own figures, apart from the verdict on the median. Ratios of
// 1.02, 1.04 and 1.07 have the median 1.04, so the goal is met, with "met in 2 of 3" beside it.
template <typename Met>
std::string
met_in (const std::vector<RunFigures> &runs, Met met_by)
{
	long n = std::count_if (runs.begin (), runs.end (), met_by);
	return format ("met in %ld of %zu", n, runs.size ());
}

// Keeps the order of runs.of: report () uses one index for both lists.
std::vector<RunFigures>
all_run_figures (const Runs &runs)
{
	std::vector<RunFigures> all;
	for (const Figures &f : runs.of)
		all.push_back (run_figures (f));
	return all;
}

} /* namespace */

std::string
goals (const Runs &runs)
{
	const auto all = all_run_figures (runs);
	size_t n = all.size ();
	auto hot_ab = over (all, [] (const RunFigures &r) { return r.hot.ab (); });
	auto cold_ab = over (all, [] (const RunFigures &r) { return r.cold.ab (); });
	auto cold_goal = over (all, [] (const RunFigures &r) { return r.cold_goal; });
	auto calls = over (all, [] (const RunFigures &r) { return r.calls; });
	auto replies = over (all, [] (const RunFigures &r) { return r.replies; });
	auto others = over (all, [] (const RunFigures &r) { return r.others; });
	auto worst = over (all, [] (const RunFigures &r) { return r.worst; });
	auto growth = over (all, [] (const RunFigures &r) { return r.growth; });

	std::string r = format ("Each figure is the median of %zu runs, each in a fresh process, one after "
	                        "the other; each goal is judged on that median. Beside it, the lowest and "
	                        "the highest of the runs, and in how many the goal was met.\n\n", n);
	r += format ("| goal | median of %zu runs | | the %zu runs |\n|---|---:|---|---|\n", n, n);
	// The strings that met, range and met_in return are temporaries. They live until the end of
	// the whole statement, so the pointers from c_str () are still valid while format reads them.
	r += format ("| a/b ≤ 1.05 back to back: the plug-in's own cost over the same D-Bus work done "
	             "directly, each right after a change made the same way, in one interleaved run | "
	             "%.3f | %s | %s, %s |\n",
	             hot_ab.mid (), met (hot_ab.mid () <= 1.05).c_str (), hot_ab.range ("%.3f").c_str (),
	             met_in (all, ab_hot_met).c_str ());
	// The arguments start with the goal and its range, because the row's text quotes them ahead of
	// the measured ratio.
	r += format ("| a/b ≤ 1.05 + e/b after another process has run: the same, each right after a "
	             "`gdbus` process, the same 5 %% over what bounds it there, 1 + e/b; "
	             "%.3f here (the runs' own: %s) | %.3f | %s | %s, %s |\n",
	             cold_goal.mid (), cold_goal.range ("%.3f").c_str (), cold_ab.mid (),
	             met (cold_ab.mid () <= cold_goal.mid ()).c_str (), cold_ab.range ("%.3f").c_str (),
	             met_in (all, ab_cold_met).c_str ());
	// Both branches of the inner choice have to be plain C strings for %s. The counts are shown as
	// ranges as soon as one of the three differs between runs, even by less than the printed
	// decimal.
	r += format ("| 3 bus calls per write, each with its reply, and no other traffic, from a monitor "
	             "of the bus | %.1f calls, %.1f replies, %.1f other messages | %s | %s, %s |\n",
	             calls.mid (), replies.mid (), others.mid (),
	             met (calls.mid () == 3 && replies.mid () == 3 && others.mid () == 0).c_str (),
	             calls.low () == calls.high () && replies.low () == replies.high () &&
	                     others.low () == others.high ()
	                 ? "the same in each"
	                 : ("calls " + calls.range ("%.1f") + ", replies " + replies.range ("%.1f") +
	                    ", other messages " + others.range ("%.1f")).c_str (),
	             met_in (all, bus_met).c_str ());
	r += format ("| full push, cost per channel flat within ±15 %% from 16 to 1024 channels | "
	             "%.1f %% at most | %s | %s, %s |\n",
	             worst.mid () * 100, met (worst.mid () <= 0.15).c_str (),
	             worst.range ("%.1f %%", 100).c_str (), met_in (all, push_met).c_str ());
	r += format ("| resident growth ≤ 64 KiB over %d live changes after a warm-up of %d | %.0f KiB | "
	             "%s | %s, %s |\n",
	             options.changes, options.warmup, growth.mid (), met (growth.mid () <= 64).c_str (),
	             growth.range ("%.0f KiB").c_str (), met_in (all, memory_met).c_str ());
	// The verdict in this row is fixed text and no figure is tested here, so it holds only as long
	// as a deadlock keeps the report from being written.
	r += format ("| %u threads changing rotations at once: no deadlock | none | met | none in any |\n",
	             n_threads);
	return r;
}

namespace {

std::string
interquartile (const std::vector<gint64> &samples)
{
	return us (quantile (samples, 0.25)) + " to " + us (quantile (samples, 0.75));
}

std::string
spread (const char *regime, const std::vector<gint64> (&ways)[N_WAYS], const RegimeFigures &r)
{
	// The median of the rounds' ratios can differ from ab (). With a = 100, 110, 120 and b = 100,
	// 100, 130, the medians give 1.10, while the ratios 1.00, 1.10 and 0.92 have the median 1.00.
	return format ("%s, the middle half of (a)'s samples (the interquartile range) lies from %s, of "
	               "(b)'s from %s, and a/b round by round has the median %.3f and the quartiles "
	               "%.3f and %.3f", regime, interquartile (ways[LIVE]).c_str (),
	               interquartile (ways[DIRECT]).c_str (), median (r.ratios), quantile (r.ratios, 0.25),
	               quantile (r.ratios, 0.75));
}

/* Every figure of one run, as it was taken. */
std::string
one_run (const Figures &f, const RunFigures &run)
{
	const auto &ways = f.ways.of;
	std::string r;
	r += "The spread behind a/b in it: " + spread ("back to back", ways[HOT], run.hot) + "; " +
	     spread ("after another process", ways[COLD], run.cold) + ".\n\n";

	r += format ("#### One change, the ways interleaved over %d rounds\n\n", options.rounds);
	r += "| way | run | median | interquartile range | p99 | bus messages |\n"
	     "|---|---|---:|---:|---:|---:|\n";
	// The regimes are the inner loop, so both rows of a way stand together. A way that was not run
	// in a regime has no samples and gets no row.
	for (int w = 0; w < N_WAYS; w++)
		for (int regime = 0; regime < N_REGIMES; regime++) {
			const auto &samples = ways[regime][w];
			if (samples.empty ())
				continue;
			// bus_use is read only for the first n_bus_ways ways; the others get a dash. The ways
			// watched on the bus must therefore come first in the numbering, and both label tables
			// must follow it.
			r += format ("| %s | %s | %s | %s | %s | %s |\n", way_labels[w], regime_labels[regime],
			             us (median (samples)).c_str (), interquartile (samples).c_str (),
			             us (quantile (samples, 0.99)).c_str (),
			             w < n_bus_ways ? format ("%.1f", f.bus_use[w].messages).c_str () : "—");
		}
	// This describes the order of a round in prose. Nothing ties it to the code that runs the
	// rounds, so a change there has to be made here as well.
	r += "\nEach round runs (d), an untimed `Set` that takes what the peer's process leaves behind "
	     "(its exit and disconnection) and warms what all ways share, then (a), (b) and (c), taking "
	     "turns at going first, after that process, and once more back to back, each right after "
	     "an untimed change of its own; then the peer's "
	     "start alone, an untimed `Set`, and (e) after that process and back to back. (d) runs `" +
	     shell_command (scripted_peer ("/com/tesk/Streamer/Video/Channel/1", "N")) +
	     "`, N the value.\n\n";
	r += "One change on the bus, as a monitor on it sees it (outside the timed runs):\n\n";
	// The letter is derived from the index, 0 giving (a) and 1 giving (b), so the numbering of the
	// ways has to follow their letters.
	for (int w = 0; w < n_bus_ways; w++)
		r += format ("- (%c): %s\n", 'a' + w, f.bus_use[w].sequence.c_str ());
	r += "\n";

	r += format ("#### Full push, each in a fresh process (medians of %d)\n\n", options.push_reps);
	r += "Timed from the start of the plug-in's appearance callback (the streamer appears after "
	     "the plug-in was initialised) to its return, when the reply to the last `Set` is back.\n\n";
	r += format ("| channels | total | per channel | against 16 | first %d writes, each | "
	             "the writes after them, each |\n|---:|---:|---:|---:|---:|---:|\n", push_first_writes);
	for (const auto &push : f.pushes) {
		int n = push.channels;
		// The two medians are taken separately and may come from different repetitions. For a push
		// of no more than push_first_writes channels, the child reports the whole time as first
		// too.
		double total = median (push.totals), first = median (push.firsts);
		// Dividing by the smaller of n and push_first_writes counts only writes that were made,
		// and the last column needs n above it, or it would divide by zero or less. Were the limit
		// 10, a push of 16 with 1.6 ms in total and 1.2 ms for the first would show 120.0 µs and,
		// for the 6 after them, 66.7 µs.
		r += format ("| %d | %.2f ms | %s | %s | %s | %s |\n", n, total / 1e6, us (total / n).c_str (),
		             n >= 16 ? format ("%+.1f %%", (total / n / run.per_16 - 1) * 100).c_str () : "—",
		             us (first / std::min (n, push_first_writes)).c_str (),
		             n > push_first_writes ? us ((total - first) / (n - push_first_writes)).c_str () : "—");
	}
	r += "\n";

	const Memory &m = f.memory;
	r += "#### Memory\n\n| resident size (VmRSS) | |\n|---|---:|\n";
	r += format ("| after a warm-up of %d live changes | %ld KiB |\n", options.warmup, m.warm_kib);
	r += format ("| after %d more | %ld KiB |\n", options.changes, m.after_kib);
	r += format ("| growth | %ld KiB |\n\n", run.growth);
	r += format ("Those %d changes took %s each. Per change, from `/proc/PID/task/*/schedstat` "
	             "(all threads):\n\n| process | CPU time | times put on a CPU |\n|---|---:|---:|\n",
	             options.changes, us (m.wall_per_change).c_str ());
	// In the order of the processes array in measure_memory: the bench itself, the bus daemon, the
	// streamer. The figures are matched to the names by index alone.
	const char *names[] = { "this one: the host, the plug-in, GDBus's worker thread", "`dbus-daemon`",
	                        "the streamer" };
	double cpu = 0, runs = 0;
	for (int p = 0; p < 3; p++) {
		r += format ("| %s | %s | %.1f |\n", names[p], us (m.cpu_per_change[p]).c_str (),
		             m.scheduled_runs_per_change[p]);
		// The processes can run on different CPUs at the same time, so the sum may exceed the wall
		// time per change given above the table.
		cpu += m.cpu_per_change[p];
		runs += m.scheduled_runs_per_change[p];
	}
	r += format ("| together | %s | %.1f |\n\n", us (cpu).c_str (), runs);

	r += format ("#### Threads (%d changes a run, medians of %d runs)\n\n", options.thread_changes,
	             options.thread_reps);
	r += "| threads changing rotations at once, each its own channel | changes per second |\n|---:|---:|\n";
	r += format ("| 1 | %.0f |\n| %u | %.0f (%.2f × 1 thread) |\n\n", f.threads.one_thread, n_threads,
	             f.threads.n_threads_rate, run.threads_ratio);
	r += format ("No deadlock: no run went %u s without a change finishing, and the streamer then "
	             "held each channel's last value.\n", watchdog_seconds);
	return r;
}

} /* namespace */

std::string
report (const Runs &runs)
{
	const auto all = all_run_figures (runs);
	size_t n = all.size ();
	// Takes a figure from each run first and then the median of those, so a ratio is formed within
	// one run and never from the medians of two different ones.
	auto mid = [&all] (auto of) { return over (all, of).mid (); };

	std::string r;
	r += "Machine: " + machine_line () + ".\n\n";
	// BENCH_BUILDTYPE is joined to the text around it by the compiler, so it has to be defined as
	// a quoted string.
	r += "Command: `" + command_line + "`, from a build with `--buildtype=" BENCH_BUILDTYPE "` (assertions on), "
	     "`G_MESSAGES_DEBUG` unset.\n\n";
	r += format ("The %zu runs took %.0f s in all. The machine's load averages (1, 5 and 15 "
	             "minutes): %s at the start, %s at the end; other work on the machine widens every "
	             "spread.\n\n",
	             n, runs.seconds, runs.load_before.c_str (), runs.load_after.c_str ());

	r += "### Goals\n\n" + goals (runs) + "\n";

	// The 8 in the heading is literal, while other places print n_threads; the two have to be
	// changed together.
	r += "Run by run, in the order they ran:\n\n"
	     "| run | a/b back to back | a/b after another process (its goal) | full push, furthest "
	     "from 16 channels | resident growth | 8 threads against 1 | load at its start | took |\n"
	     "|---:|---|---|---|---|---:|---|---:|\n";
	for (size_t i = 0; i < n; i++) {
		const RunFigures &f = all[i];
		// Plain words without the bold of met (), and C strings that can go straight to %s.
		auto verdict = [] (bool ok) { return ok ? "met" : "missed"; };
		r += format ("| %zu | %.3f, %s | %.3f (%.3f), %s | %.1f %%, %s | %ld KiB, %s | %.2f | %s | %.0f s |\n",
		             i + 1, f.hot.ab (), verdict (ab_hot_met (f)), f.cold.ab (), f.cold_goal,
		             verdict (ab_cold_met (f)), f.worst * 100, verdict (push_met (f)), f.growth,
		             verdict (memory_met (f)), f.threads_ratio, runs.of[i].load_before.c_str (),
		             runs.of[i].seconds);
	}
	r += "\n";

	long hot_met = std::count_if (all.begin (), all.end (), ab_hot_met);
	long cold_met = std::count_if (all.begin (), all.end (), ab_cold_met);
	// Differences of medians, so noise can push them below zero; they are printed with their sign.
	double hot_own = mid ([] (const RunFigures &f) { return f.hot.own (); });
	double cold_own = mid ([] (const RunFigures &f) { return f.cold.own (); });
	r += format ("What bounds a/b after another process, as the medians of the runs give it: (a) "
	             "does all that (b) does, and GObject's notification before it, which (e) times "
	             "alone: %s back to back, %s after another process, so a/b cannot fall below "
	             "1 + e/b, %.3f and %.3f. Beyond that, the plug-in's own path (a − b − e) takes %s "
	             "back to back and %s after another process.",
	             us (mid ([] (const RunFigures &f) { return f.hot.notification; })).c_str (),
	             us (mid ([] (const RunFigures &f) { return f.cold.notification; })).c_str (),
	             mid ([] (const RunFigures &f) { return f.hot.bound (); }),
	             mid ([] (const RunFigures &f) { return f.cold.bound (); }), us (hot_own).c_str (),
	             us (cold_own).c_str ());
	// Said only when not one run met the goal and there was more than one, since a single miss
	// cannot show a pattern.
	if (cold_met == 0 && n > 1)
		r += format (" After another process a/b missed its goal in every one of the %zu runs: a "
		             "systematic miss, not noise.", n);
	if (hot_met == 0 && n > 1)
		r += format (" Back to back it missed its goal in every one of the %zu runs too.", n);
	r += "\n\n";

	r += "### Context, without a goal\n\nThe medians of the runs.\n\n"
	     "| ratio | measured | what bounds it |\n|---|---:|---|\n";
	r += format ("| a/c | %.2f back to back, %.2f after another process | b/c, %.2f and %.2f "
	             "here: every write is by design three round trips (`StartServiceByName`, "
	             "`GetNameOwner`, `Set`) against the floor's one, so a/c cannot fall below what "
	             "that work alone costs |\n",
	             mid ([] (const RunFigures &f) { return f.hot.a / f.hot.c; }),
	             mid ([] (const RunFigures &f) { return f.cold.a / f.cold.c; }),
	             mid ([] (const RunFigures &f) { return f.hot.b / f.hot.c; }),
	             mid ([] (const RunFigures &f) { return f.cold.b / f.cold.c; }));
	r += format ("| d/a | %.1f | what starting a process costs on this machine against three round "
	             "trips: (d) is the start of a `gdbus` process (%s alone) and its own bus work; (a) "
	             "after another process, as (d) is |\n\n",
	             over (runs.of, [] (const Figures &f) {
				     // Taken from the cold regime on both sides, so that (a) has also just
				     // followed another process, as (d) does.
				     return median (f.ways.of[COLD][SCRIPTED]) / median (f.ways.of[COLD][LIVE]);
			     }).mid (),
	             us (over (runs.of, [] (const Figures &f) {
				        return median (f.ways.of[COLD][PEER_START]);
			        }).mid ())
	                 .c_str ());

	r += format ("### The last run, as it was taken\n\nRun %zu of %zu, every figure of it; the "
	             "goals above it are the medians of all %zu.\n\n",
	             n, n, n);
	// Both lists have the same length and order, so their last elements belong to the same run.
	// There must be at least one.
	r += one_run (runs.of.back (), all.back ());
	return r;
}

namespace {

/* Puts text between the markers of the file at path, keeping what is around
 * them; where there is no file, it becomes a page of its own. A file without
 * the markers is left alone: what it holds is someone else's. */
void
write_into (const char *path, const std::string &text)
{
	// Used as they stand for a new page: a heading before the report and a final newline behind
	// it.
	std::string before = "# Benchmarks\n\n", after = "\n";
	g_autofree char *old = nullptr;
	if (g_file_get_contents (path, &old, nullptr, nullptr)) {
		const char *begin = strstr (old, begin_marker);
		// Looked for from the begin marker on, so an end marker that stands earlier in the file
		// does not count.
		const char *end = begin != nullptr ? strstr (begin, end_marker) : nullptr;
		if (begin == nullptr || end == nullptr)
			die (format ("%s has no \"%s\" and \"%s\" to write between; left alone", path,
			             begin_marker, end_marker));
		// Both pieces leave the markers out, as they are written anew below. They are copies, so
		// they do not depend on old.
		before.assign (old, static_cast<size_t> (begin - old));
		after = end + strlen (end_marker);
	}
	// The end marker gets a line of its own because the report ends in a newline. "A", begin, old
	// report, end, "B" becomes "A", begin, new report, end, "B", so repeated runs add nothing
	// around it.
	std::string file = before + begin_marker + "\n" + text + end_marker + after;
	g_autoptr(GError) error = nullptr;
	// The new contents replace the file as a whole, so a failed write does not leave half a report
	// between the markers.
	if (!g_file_set_contents (path, file.c_str (), -1, &error))
		die ("cannot write the report", error);
	g_print ("\nWritten to %s.\n", path);
}

} /* namespace */

void
write_report (const Runs &runs)
{
	// Built once, so that stdout and every file get the same text.
	std::string text = report (runs);
	/* As it is: g_print would turn "µs" into "?s" in the C locale. */
	fputs (text.c_str (), stdout);
	// outputs may be null when no file was asked for; otherwise a null pointer ends the list. The
	// files are written in turn, and one that write_into refuses stops those after it.
	for (char **path = options.outputs; path != nullptr && *path != nullptr; path++)
		write_into (*path, text);
}
