/*
 * The report: the goals, the context they sit in, and every figure behind
 * them, in Markdown. Written into a file, it goes between two markers and
 * what the file holds around them stays.
 */
#include "bench.h"

#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char begin_marker[] = "<!-- rotation-bench: begin -->";
const char end_marker[] = "<!-- rotation-bench: end -->";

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

} /* namespace */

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

std::string
interquartile (const std::vector<gint64> &samples)
{
	return us (quantile (samples, 0.25)) + " to " + us (quantile (samples, 0.75));
}

/* The figures of one regime that the goals and the context stand on. */
struct RegimeFigures {
	double a, b, c, notification; /* medians */
	std::vector<double> ratios;   /* a/b of each round: both ran in it, one after the other */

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
	for (size_t i = 0; i < a.size () && i < b.size (); i++)
		r.ratios.push_back (static_cast<double> (a[i]) / static_cast<double> (b[i]));
	return r;
}

std::string
spread (const char *regime, const std::vector<gint64> (&ways)[N_WAYS], const RegimeFigures &r)
{
	return format ("%s, the middle half of (a)'s samples (the interquartile range) lies from %s, of "
	               "(b)'s from %s, and a/b round by round has the median %.3f and the quartiles "
	               "%.3f and %.3f", regime, interquartile (ways[LIVE]).c_str (),
	               interquartile (ways[DIRECT]).c_str (), median (r.ratios), quantile (r.ratios, 0.25),
	               quantile (r.ratios, 0.75));
}

} /* namespace */

std::string
report (const Figures &f)
{
	const auto &ways = f.ways.of;
	const RegimeFigures hot = regime_figures (ways[HOT]), cold = regime_figures (ways[COLD]);
	/* The same 5 % for the plug-in's own path, over what bounds a/b there. */
	double cold_goal = cold.bound () + 0.05;
	double d = median (ways[COLD][SCRIPTED]);

	double per_16 = 0, worst = 0;
	for (const auto &push : f.pushes)
		if (push.channels == 16)
			per_16 = median (push.totals) / 16;
	for (const auto &push : f.pushes)
		if (push.channels >= 16)
			worst = std::max (worst, std::fabs (median (push.totals) / push.channels / per_16 - 1));
	long growth = f.memory.after_kib - f.memory.warm_kib;
	const BusUse &write = f.bus_use[LIVE];
	double others = write.messages - write.calls - write.replies;

	std::string r;
	r += "Machine: " + machine_line () + ".\n\n";
	r += "Command: `" + command_line + "`, from a build with `--buildtype=" BENCH_BUILDTYPE "` (assertions on), "
	     "`G_MESSAGES_DEBUG` unset.\n\n";
	r += format ("The run took %.0f s. The machine's load averages (1, 5 and 15 minutes): %s at "
	             "the start, %s at the end; other work on the machine widens every spread.\n\n",
	             f.seconds, f.load_before.c_str (), f.load_after.c_str ());

	r += "### Goals\n\n| goal | measured | |\n|---|---:|---|\n";
	r += format ("| a/b ≤ 1.05 back to back: the plug-in's own cost over the same D-Bus work done "
	             "directly, each right after a change made the same way, in one interleaved run | "
	             "%.3f | %s |\n",
	             hot.ab (), met (hot.ab () <= 1.05).c_str ());
	r += format ("| a/b ≤ 1.05 + e/b after another process has run: the same, each right after a "
	             "`gdbus` process, the same 5 %% over what bounds it there, 1 + e/b (below); "
	             "%.3f here | %.3f | %s |\n",
	             cold_goal, cold.ab (), met (cold.ab () <= cold_goal).c_str ());
	r += format ("| 3 bus calls per write, each with its reply, and no other traffic, from a monitor "
	             "of the bus | %.1f calls, %.1f replies, %.1f other messages | %s |\n",
	             write.calls, write.replies, others,
	             met (write.calls == 3 && write.replies == 3 && others == 0).c_str ());
	r += format ("| full push, cost per channel flat within ±15 %% from 16 to 1024 channels | "
	             "%.1f %% at most | %s |\n", worst * 100, met (worst <= 0.15).c_str ());
	r += format ("| resident growth ≤ 64 KiB over %d live changes after a warm-up of %d | %ld KiB | "
	             "%s |\n", options.changes, options.warmup, growth, met (growth <= 64).c_str ());
	r += format ("| %u threads changing rotations at once: no deadlock | none | met |\n\n", n_threads);

	r += "The spread behind a/b: " + spread ("back to back", ways[HOT], hot) + "; " +
	     spread ("after another process", ways[COLD], cold) + ".\n\n";
	r += format ("What bounds a/b after another process: (a) does all that (b) does, and GObject's "
	             "notification before it, which (e) times alone: %s back to back, %s after another "
	             "process, so a/b cannot fall below 1 + e/b, %.3f and %.3f. Beyond that, the "
	             "plug-in's own path (a − b − e) takes %s back to back and %s after another "
	             "process. The difference, %s a change, is what fetching its code and data again "
	             "costs, which no other way runs.",
	             us (hot.notification).c_str (), us (cold.notification).c_str (), hot.bound (),
	             cold.bound (), us (hot.own ()).c_str (), us (cold.own ()).c_str (),
	             us (cold.own () - hot.own ()).c_str ());
	if (cold.ab () > cold_goal && hot.ab () <= 1.05)
		r += " The miss after another process is that cost, which every change pays that follows "
		     "other work: systematic, not noise.";
	else if (cold.ab () > cold_goal)
		r += " Both regimes miss: the plug-in's own path costs more than 5 % of (b) even back to "
		     "back.";
	r += "\n\n";

	r += "### Context, without a goal\n\n| ratio | measured | what bounds it |\n|---|---:|---|\n";
	r += format ("| a/c | %.2f back to back, %.2f after another process | b/c, %.2f and %.2f "
	             "here: every write is by design three round trips (`StartServiceByName`, "
	             "`GetNameOwner`, `Set`) against the floor's one, so a/c cannot fall below what "
	             "that work alone costs |\n",
	             hot.a / hot.c, cold.a / cold.c, hot.b / hot.c, cold.b / cold.c);
	r += format ("| d/a | %.1f | what starting a process costs on this machine against three round "
	             "trips: (d) is the start of a `gdbus` process (%s alone, below) and its own bus "
	             "work; (a) after another process, as (d) is |\n\n",
	             d / cold.a, us (median (ways[COLD][PEER_START])).c_str ());

	r += format ("### One change, the ways interleaved over %d rounds\n\n", options.rounds);
	r += "| way | run | median | interquartile range | p99 | bus messages |\n"
	     "|---|---|---:|---:|---:|---:|\n";
	for (int w = 0; w < N_WAYS; w++)
		for (int regime = 0; regime < N_REGIMES; regime++) {
			const auto &samples = ways[regime][w];
			if (samples.empty ())
				continue;
			r += format ("| %s | %s | %s | %s | %s | %s |\n", way_labels[w], regime_labels[regime],
			             us (median (samples)).c_str (), interquartile (samples).c_str (),
			             us (quantile (samples, 0.99)).c_str (),
			             w < n_bus_ways ? format ("%.1f", f.bus_use[w].messages).c_str () : "—");
		}
	r += "\nEach round runs (d), an untimed `Set` that takes what the peer's process leaves behind "
	     "(its exit and disconnection) and warms what all ways share, then (a), (b) and (c), taking "
	     "turns at going first, after that process, and once more back to back, each right after "
	     "an untimed change of its own; then the peer's "
	     "start alone, an untimed `Set`, and (e) after that process and back to back. (d) runs `" +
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
		             m.scheduled_runs_per_change[p]);
		cpu += m.cpu_per_change[p];
		runs += m.scheduled_runs_per_change[p];
	}
	r += format ("| together | %s | %.1f |\n\n", us (cpu).c_str (), runs);

	r += format ("### Threads (%d changes a run, medians of %d runs)\n\n", options.thread_changes,
	             options.thread_reps);
	r += "| threads changing rotations at once, each its own channel | changes per second |\n|---:|---:|\n";
	r += format ("| 1 | %.0f |\n| %u | %.0f (%.2f × 1 thread) |\n\n", f.threads.one_thread, n_threads,
	             f.threads.n_threads_rate, f.threads.n_threads_rate / f.threads.one_thread);
	r += format ("No deadlock: no run went %u s without a change finishing, and the streamer then "
	             "held each channel's last value.\n", watchdog_seconds);
	return r;
}

namespace {

/* Puts text between the markers of the file at path, keeping what is around
 * them; a file without them, or none, becomes a page of its own. */
void
write_into (const char *path, const std::string &text)
{
	std::string before = "# Benchmarks\n\n", after = "\n";
	g_autofree char *old = nullptr;
	if (g_file_get_contents (path, &old, nullptr, nullptr)) {
		const char *begin = strstr (old, begin_marker);
		const char *end = begin != nullptr ? strstr (begin, end_marker) : nullptr;
		if (begin != nullptr && end != nullptr) {
			before.assign (old, static_cast<size_t> (begin - old));
			after = end + strlen (end_marker);
		}
	}
	std::string file = before + begin_marker + "\n" + text + end_marker + after;
	g_autoptr(GError) error = nullptr;
	if (!g_file_set_contents (path, file.c_str (), -1, &error))
		die ("cannot write the report", error);
	g_print ("\nWritten to %s.\n", path);
}

} /* namespace */

void
write_report (const std::string &text)
{
	/* As it is: g_print would turn "µs" into "?s" in the C locale. */
	fputs (text.c_str (), stdout);
	for (char **path = options.outputs; path != nullptr && *path != nullptr; path++)
		write_into (*path, text);
}
