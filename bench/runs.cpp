/*
 * The runs: each in a fresh process of this program, which makes one run on
 * a bus and with a streamer of its own and prints what it measured as a key
 * file; this one reads them back, for the report to take their medians and
 * show their spread. Fresh processes, so that the runs differ as two runs of
 * the bench do, where the code lands in memory included.
 */
#include "bench.h"

namespace {

/* Samples in ns, counts and times, all as doubles: exact for integers up to
 * 2^53, far above any of them. */
void
set_list (GKeyFile *file, const char *group, const char *key, const std::vector<double> &values)
{
	// The cast is there because GLib's setter takes a non-const pointer, though it just reads the
	// numbers to format them.
	if (!values.empty ())
		g_key_file_set_double_list (file, group, key, const_cast<double *> (values.data ()),
		                            values.size ());
}

template <typename T>
std::vector<double>
as_doubles (const std::vector<T> &values)
{
	return std::vector<double> (values.begin (), values.end ());
}

/* A missing key is an empty list, as set_list leaves it. */
std::vector<double>
get_list (GKeyFile *file, const char *group, const char *key)
{
	if (!g_key_file_has_key (file, group, key, nullptr))
		return {};
	gsize n = 0;
	g_autoptr(GError) error = nullptr;
	// GLib hands over an array the caller must free, so it is copied into the vector on return
	// before g_autofree releases it.
	g_autofree double *values = g_key_file_get_double_list (file, group, key, &n, &error);
	if (values == nullptr)
		die (format ("a run's figures, [%s] %s", group, key), error);
	return std::vector<double> (values, values + n);
}

std::vector<gint64>
get_samples (GKeyFile *file, const char *group, const char *key)
{
	std::vector<gint64> samples;
	// GLib writes doubles with enough digits to read back the same value, so the cast returns the
	// integer that as_doubles started from.
	for (double value : get_list (file, group, key))
		samples.push_back (static_cast<gint64> (value));
	return samples;
}

double
get_double (GKeyFile *file, const char *group, const char *key)
{
	g_autoptr(GError) error = nullptr;
	double value = g_key_file_get_double (file, group, key, &error);
	// The error has to be tested, not the value: GLib returns 0 for a missing or malformed number,
	// and 0 could also be a real figure.
	if (error != nullptr)
		die (format ("a run's figures, [%s] %s", group, key), error);
	return value;
}

std::string
get_string (GKeyFile *file, const char *group, const char *key)
{
	g_autoptr(GError) error = nullptr;
	g_autofree char *value = g_key_file_get_string (file, group, key, &error);
	if (value == nullptr)
		die (format ("a run's figures, [%s] %s", group, key), error);
	return value;
}

// Writer and reader both build their keys here, so the two cannot drift apart. Way 2 gives "hot-2"
// under HOT and "cold-2" under any other regime; a third regime would therefore share its keys
// with the second.
std::string
way_key (int regime, int way)
{
	return format ("%s-%d", regime == HOT ? "hot" : "cold", way);
}

} /* namespace */

// Lays the figures out as key file groups. Lists are positional and carry no names for their
// elements, so a change to their order or length here must be matched in figures_from_text.
std::string
figures_to_text (const Figures &f)
{
	g_autoptr(GKeyFile) file = g_key_file_new ();
	for (int regime = 0; regime < N_REGIMES; regime++)
		for (int way = 0; way < N_WAYS; way++)
			set_list (file, "ways", way_key (regime, way).c_str (), as_doubles (f.ways.of[regime][way]));
	for (const Push &push : f.pushes) {
		std::string group = format ("push %d", push.channels);
		set_list (file, group.c_str (), "totals", as_doubles (push.totals));
		set_list (file, group.c_str (), "firsts", as_doubles (push.firsts));
	}
	// The group number is the index in bus_use, counted from 0, which is how the reader puts the
	// entries back in the same order.
	for (size_t w = 0; w < f.bus_use.size (); w++) {
		std::string group = format ("bus use %zu", w);
		const BusUse &use = f.bus_use[w];
		set_list (file, group.c_str (), "counts",
		          { use.messages, use.calls, use.replies });
		// The key file setter escapes line breaks and the getter undoes that, so a sequence of
		// several lines survives the trip.
		g_key_file_set_string (file, group.c_str (), "sequence", use.sequence.c_str ());
	}
	const Memory &m = f.memory;
	// A braced list of doubles does not accept a long without a cast, since that conversion may
	// narrow.
	set_list (file, "memory", "kib", { static_cast<double> (m.warm_kib), static_cast<double> (m.after_kib) });
	set_list (file, "memory", "wall", { m.wall_per_change });
	set_list (file, "memory", "cpu", { m.cpu_per_change[0], m.cpu_per_change[1], m.cpu_per_change[2] });
	set_list (file, "memory", "scheduled",
	          { m.scheduled_runs_per_change[0], m.scheduled_runs_per_change[1],
	            m.scheduled_runs_per_change[2] });
	set_list (file, "threads", "rates", { f.threads.one_thread, f.threads.n_threads_rate });
	g_key_file_set_double (file, "run", "seconds", f.seconds);
	g_key_file_set_string (file, "run", "load-before", f.load_before.c_str ());
	g_key_file_set_string (file, "run", "load-after", f.load_after.c_str ());
	g_autofree char *text = g_key_file_to_data (file, nullptr, nullptr);
	return text;
}

Figures
figures_from_text (const char *text)
{
	g_autoptr(GKeyFile) file = g_key_file_new ();
	g_autoptr(GError) error = nullptr;
	// The length of -1 tells GLib that the text ends at its NUL. Empty text loads without an error
	// and is stopped by the size checks further down.
	if (!g_key_file_load_from_data (file, text, static_cast<gsize> (-1), G_KEY_FILE_NONE, &error))
		die ("a run's figures", error);

	Figures f;
	for (int regime = 0; regime < N_REGIMES; regime++)
		for (int way = 0; way < N_WAYS; way++)
			f.ways.of[regime][way] = get_samples (file, "ways", way_key (regime, way).c_str ());
	// The sizes come from push_sizes, not from the groups in the text: a size without a group
	// yields empty lists, and a group of another size is not read.
	for (int channels : push_sizes) {
		std::string group = format ("push %d", channels);
		f.pushes.push_back ({ channels, get_samples (file, group.c_str (), "totals"),
		                      get_samples (file, group.c_str (), "firsts") });
	}
	for (int w = 0; w < n_bus_ways; w++) {
		std::string group = format ("bus use %d", w);
		auto counts = get_list (file, group.c_str (), "counts");
		// A missing group also ends here, since get_list returns an empty list for it.
		if (counts.size () != 3)
			die ("a run's figures: " + group + " lacks its counts");
		f.bus_use.push_back ({ counts[0], counts[1], counts[2],
		                       get_string (file, group.c_str (), "sequence") });
	}
	auto kib = get_list (file, "memory", "kib"), wall = get_list (file, "memory", "wall"),
	     cpu = get_list (file, "memory", "cpu"), scheduled = get_list (file, "memory", "scheduled"),
	     rates = get_list (file, "threads", "rates");
	// The elements are indexed without bounds checks below, so each list must have its exact
	// length first.
	if (kib.size () != 2 || wall.size () != 1 || cpu.size () != 3 || scheduled.size () != 3 ||
	    rates.size () != 2)
		die ("a run's figures: the memory's or the threads' are incomplete");
	f.memory = { static_cast<long> (kib[0]), static_cast<long> (kib[1]), wall[0],
	             { cpu[0], cpu[1], cpu[2] }, { scheduled[0], scheduled[1], scheduled[2] } };
	f.threads = { rates[0], rates[1] };
	f.seconds = get_double (file, "run", "seconds");
	f.load_before = get_string (file, "run", "load-before");
	f.load_after = get_string (file, "run", "load-after");
	return f;
}

namespace {

Figures
run_in_fresh_process (const char *self, int run)
{
	g_printerr ("rotation-bench: run %d of %d, in a fresh process\n", run, options.runs);
	auto argv = built_program (self);
	// The child learns its settings from this list alone, so a new option that affects a
	// measurement has to be added here too. Each entry must be a std::string, or the braced list
	// has no single type to deduce.
	for (const auto &option :
	     { std::string ("--plugin=") + options.plugin, std::string ("--streamer=") + options.streamer,
	       std::string ("--bus-config=") + options.bus_config,
	       "--rounds=" + std::to_string (options.rounds),
	       "--warmup=" + std::to_string (options.warmup),
	       "--changes=" + std::to_string (options.changes),
	       "--thread-changes=" + std::to_string (options.thread_changes),
	       "--thread-reps=" + std::to_string (options.thread_reps),
	       "--push-reps=" + std::to_string (options.push_reps), std::string ("--run-child") })
		argv.push_back (option);

	/* Its progress goes to our standard error as it comes. */
	GSubprocess *child = spawn (argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
	g_autofree char *output = nullptr;
	g_autoptr(GError) error = nullptr;
	// This drains the pipe and waits for the child to end, which g_subprocess_get_successful
	// needs. Failure here means the exchange broke down; a bad exit status is checked separately
	// below.
	if (!g_subprocess_communicate_utf8 (child, nullptr, nullptr, &output, nullptr, &error))
		die (format ("run %d", run), error);
	bool ok = g_subprocess_get_successful (child);
	g_object_unref (child);
	if (!ok || output == nullptr)
		die (format ("run %d failed", run));
	return figures_from_text (output);
}

} /* namespace */

// Collects the runs in the order they are made, one after another so that they do not compete for
// the machine. With options.runs at 0 the loop makes none and the list stays empty.
Runs
measure_runs (const char *self)
{
	Runs runs;
	gint64 start = now_ns ();
	runs.load_before = load_averages ();
	/* Alone, the run is this process's own, where a tool that watches this
	 * process (valgrind) sees it. */
	if (options.runs == 1)
		runs.of.push_back (measure_run (self));
	else
		for (int run = 1; run <= options.runs; run++)
			runs.of.push_back (run_in_fresh_process (self, run));
	// Dividing by the double 1e9 keeps the fraction: 2500000000 ns becomes 2.5 s. The time covers
	// starting the child processes as well as measuring.
	runs.seconds = (now_ns () - start) / 1e9;
	runs.load_after = load_averages ();
	return runs;
}
