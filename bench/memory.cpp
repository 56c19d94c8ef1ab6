/*
 * The resident size (VmRSS) after a warm-up of live changes and after many
 * more, and over the same changes what the scheduler gave every thread of
 * the three processes: this one, the bus daemon and the streamer.
 */
#include "bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

void
live_changes (Live &live, const char *phase, int count)
{
	begin_phase (phase, count, "change");
	for (int i = 0; i < count; i++) {
		change (LIVE, live);
		run_pending ();
		phase_step (i + 1);
	}
	end_phase ();
}

} /* namespace */

Memory
measure_memory (Live &live, const PrivateBus &bus, GSubprocess *streamer)
{
	Memory memory {};
	live_changes (live, "memory, warming up", options.warmup);
	memory.warm_kib = resident_kib ();

	const char *processes[] = { "self", bus.identifier (), g_subprocess_get_identifier (streamer) };
	Scheduled before[G_N_ELEMENTS (processes)];
	for (size_t p = 0; p < G_N_ELEMENTS (processes); p++)
		before[p] = scheduled (processes[p]);
	gint64 start = now_ns ();
	live_changes (live, "memory and scheduling", options.changes);
	double changes = options.changes;
	memory.wall_per_change = (now_ns () - start) / changes;
	for (size_t p = 0; p < G_N_ELEMENTS (processes); p++) {
		Scheduled after = scheduled (processes[p]);
		memory.cpu_per_change[p] = (after.cpu_ns - before[p].cpu_ns) / changes;
		memory.scheduled_runs_per_change[p] = (after.runs - before[p].runs) / changes;
	}

	memory.after_kib = resident_kib ();
	return memory;
}
