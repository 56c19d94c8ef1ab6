/*
 * 8 threads changing rotations at once, each on a channel of its own,
 * against 1 doing the same number of changes, while the main thread runs
 * the main context as the host does. The watchdog ends the run when no
 * change finishes for a while: a deadlock.
 */
#include "bench.h"

namespace {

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
		keep_alive ();
	}
	(*work->done)++;
	g_main_context_wakeup (nullptr);
	return nullptr;
}

/* Changes per second with this many threads. */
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

} /* namespace */

/* The two alternate, so that a slow spell of the machine falls on both. */
Threads
measure_threads (Live &live)
{
	std::vector<double> one, eight;
	begin_phase ("threads", options.thread_reps * 2, "run");
	for (int rep = 0; rep < options.thread_reps; rep++) {
		one.push_back (threaded_throughput (live, 1));
		phase_step (2 * rep + 1);
		eight.push_back (threaded_throughput (live, n_threads));
		phase_step (2 * rep + 2);
	}
	end_phase ();
	return { median (one), median (eight) };
}
