/*
 * The storm: schedules of events drawn at random from a seed and played
 * against the plug-in, the private bus and the stand-in streamer. Host
 * threads change channels while the streamer starts, stops, is killed (also
 * in the middle of a push), answers slowly or rejects a channel, and while
 * the host appends channels. At each quiet point the streamer must hold what
 * this file's own model of the host says, and the plug-in's warnings must be
 * exactly those the schedule caused.
 *
 * STORM_SEED=N replays seed N alone; STORM_SECONDS=N plays new seeds for N
 * seconds (make soak); otherwise each case plays its fixed range of seeds,
 * or the first STORM_SCHEDULES of them (where a full run happens elsewhere,
 * such as the gates after make check), and fewer when
 * TEST_TIMEOUT_MULTIPLIER says the tests run slower.
 *
 * The schedules run one after another in one process, against one plug-in,
 * as in a host that runs for long: each starts from a state set by its seed
 * alone (the streamer gone, the appended channels dropped again, fresh
 * values), so that a seed replays alone as it played among others.
 */

#include "fixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>

namespace {

/* Channels with a subscription, from the start of the process. */
constexpr guint n_subscribed = 4;
/* Channels a schedule may append; the streamer publishes them all. */
constexpr guint max_appended = 3;
constexpr guint n_published = n_subscribed + max_appended;

/* Schedules per case of the fixed runs, natively. */
constexpr guint schedules_per_case = 15;

/* One change a host thread makes: the value to set, and how long to pause
 * first, so that changes spread over pushes and restarts. */
struct Change {
	guint index;
	int value;
	gulong pause_us;
};

enum class Kind { start, stop, kill, changes, append, quiet };

struct Event {
	explicit Event (Kind k) : kind (k) {}

	Kind kind;
	/* start */
	int delay_ms = 0;
	int reject = 0;     /* the channel it rejects, or 0 */
	int kill_after = 0; /* dies after this many answers, or 0 */
	/* stop, kill: waits until the plug-in has seen the streamer go */
	bool settle = false;
	/* changes: one list per thread. Unless shared, a thread changes only
	 * channels of its own, so that each channel's values come in a known
	 * order; shared, the threads race on the same channels. */
	std::vector<std::vector<Change>> threads;
	bool shared = false;
	/* append: the new channels' values */
	std::vector<int> values;
};

std::string
describe (const Event &event)
{
	std::ostringstream text;
	switch (event.kind) {
	case Kind::start:
		text << "start";
		if (event.delay_ms > 0)
			text << " --delay-ms " << event.delay_ms;
		if (event.reject > 0)
			text << " --reject " << event.reject;
		if (event.kill_after > 0)
			text << " --kill-after " << event.kill_after;
		break;
	case Kind::stop:
	case Kind::kill:
		text << (event.kind == Kind::stop ? "stop" : "kill");
		if (event.settle)
			text << ", until the plug-in sees it gone";
		break;
	case Kind::changes:
		text << "changes from " << event.threads.size () << (event.shared ? " threads, shared:" : " threads:");
		for (const auto &changes : event.threads) {
			text << " [";
			for (const Change &change : changes)
				text << " " << change.index + 1 << "=" << change.value;
			text << " ]";
		}
		break;
	case Kind::append:
		text << "append";
		for (int value : event.values)
			text << " " << value;
		break;
	case Kind::quiet:
		text << "quiet point";
		break;
	}
	return text.str ();
}

/* The schedule of a seed: its events, and always a quiet point last. */
std::vector<Event>
make_schedule (guint32 seed)
{
	g_autoptr(GRand) rand = g_rand_new_with_seed (seed);
	auto below = [&] (int n) { return g_rand_int_range (rand, 0, n); };
	std::vector<Event> events;
	int next_value = 1000;
	bool running = false;
	bool killable = false;
	guint n_channels = n_subscribed;

	auto start = [&] (bool plain) {
		Event event { Kind::start };
		if (below (3) == 0)
			event.delay_ms = 1 + below (4);
		if (!plain && below (3) == 0)
			event.reject = 1 + below (static_cast<int> (n_channels));
		if (!plain && below (4) == 0)
			event.kill_after = 1 + below (static_cast<int> (n_channels) + 4);
		killable = event.kill_after > 0;
		running = true;
		events.push_back (event);
	};
	auto end = [&] {
		/* A streamer that may have died already is reaped with a kill. */
		events.emplace_back (killable || below (3) == 0 ? Kind::kill : Kind::stop);
		events.back ().settle = below (2) == 0;
		running = false;
	};

	const int length = 12 + below (40);
	while (static_cast<int> (events.size ()) < length) {
		int pick = below (100);
		if (pick < 22) {
			if (running)
				end ();
			else
				start (false);
		} else if (pick < 30) {
			/* Gone and back at once: the push may not have started. */
			if (running)
				end ();
			start (false);
		} else if (pick < 38 && n_channels < n_published) {
			Event event { Kind::append };
			for (int n = 1 + below (2); n > 0 && n_channels < n_published; n--, n_channels++)
				event.values.push_back (next_value++);
			events.push_back (event);
		} else if (pick < 82) {
			Event event { Kind::changes };
			guint n_threads = 2 + static_cast<guint> (below (3));
			event.threads.resize (n_threads);
			event.shared = below (3) == 0;
			for (guint t = 0; t < n_threads; t++) {
				std::vector<guint> own;
				for (guint i = event.shared ? 0 : t; i < n_subscribed; i += event.shared ? 1 : n_threads)
					own.push_back (i);
				for (int n = 3 + below (20); n > 0; n--) {
					gulong pause = below (3) == 0 ? static_cast<gulong> (below (800)) : 0;
					event.threads[t].push_back ({ own[static_cast<size_t> (below (static_cast<int> (own.size ())))],
					                              next_value++, pause });
				}
			}
			events.push_back (event);
		} else {
			if (killable)
				end ();
			if (!running)
				start (true);
			events.emplace_back (Kind::quiet);
		}
	}
	if (killable)
		end ();
	if (!running)
		start (true);
	events.emplace_back (Kind::quiet);
	return events;
}

/* What the test knows of a channel. */
class ChannelModel {
public:
	ChannelModel (size_t first_run, int value) : first_run (first_run)
	{
		set (value);
	}

	/* The host set it to value, after every value before. */
	void set (int value)
	{
		ranks_[value] = n_values_++;
		current = value;
	}
	/* The host set it to each of values in an order that is not known,
	 * after every value before. */
	void set_racing (const std::vector<int> &values)
	{
		for (int value : values)
			ranks_[value] = n_values_;
		n_values_ += values.size ();
	}
	/* A write of value is one the host gave the channel, and not older than
	 * the one written before. */
	bool written (int value)
	{
		auto found = ranks_.find (value);
		if (found == ranks_.end () || found->second < last_written_)
			return false;
		last_written_ = found->second;
		return true;
	}

	/* The first streamer started after the channel joined the array. */
	size_t first_run;
	/* What the host holds now. */
	int current = 0;

private:
	/* When the host gave it each value of this schedule: a value set racing
	 * with others has the rank of the first of them. */
	std::map<int, size_t> ranks_;
	size_t n_values_ = 0;
	size_t last_written_ = 0;
};

/* One run of the streamer as the schedule started it: its first write in
 * Streamer::writes, and the channel it rejects. */
struct StreamerRun {
	size_t first_write; /* in Streamer::writes */
	int reject;
};

/* The GIO error names of a write to a streamer that is gone or going. */
const char *const gone_errors[] = {
	"GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ",
	"GDBus.Error:org.freedesktop.DBus.Error.NameHasNoOwner: ",
	"GDBus.Error:org.freedesktop.DBus.Error.NoReply: ",
};

bool
is_gone_error (const std::string &message)
{
	return std::any_of (std::begin (gone_errors), std::end (gone_errors), [&] (const char *prefix) {
		return g_str_has_prefix (message.c_str (), prefix);
	});
}

std::string
rejection (int channel)
{
	return "GDBus.Error:com.tesk.Streamer.Error.Rejected: Channel " + std::to_string (channel) +
	       " does not accept writes.";
}

/* This process's resident memory, in kB. */
long
resident_kb ()
{
	long pages = 0;
	long resident = 0;
	FILE *statm = fopen ("/proc/self/statm", "r");
	if (statm != nullptr) {
		if (fscanf (statm, "%ld %ld", &pages, &resident) != 2)
			resident = 0;
		fclose (statm);
	}
	return resident * (sysconf (_SC_PAGESIZE) / 1024);
}

/* Fails the process when the main thread stops moving on: a deadlock there
 * leaves no main context to run the waits' own watchdog. */
class Watchdog {
public:
	explicit Watchdog (std::function<std::string ()> where) : where_ (std::move (where))
	{
		g_mutex_init (&lock_);
		g_cond_init (&stopped_);
		beat ();
		thread_ = g_thread_new ("watchdog", [] (gpointer data) -> gpointer {
			static_cast<Watchdog *> (data)->watch ();
			return nullptr;
		}, this);
	}
	~Watchdog ()
	{
		{
			g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&lock_);
			stop_ = true;
			g_cond_signal (&stopped_);
		}
		g_thread_join (thread_);
		g_cond_clear (&stopped_);
		g_mutex_clear (&lock_);
	}
	void beat () { last_beat_ = g_get_monotonic_time (); }

private:
	void watch ()
	{
		const gint64 limit = 3 * watchdog_seconds () * G_TIME_SPAN_SECOND;
		g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&lock_);
		while (!stop_) {
			if (g_get_monotonic_time () - last_beat_ > limit) {
				fprintf (stderr, "storm: no progress for %" G_GINT64_FORMAT " s, %s\n",
				         limit / G_TIME_SPAN_SECOND, where_ ().c_str ());
				abort ();
			}
			g_cond_wait_until (&stopped_, &lock_, g_get_monotonic_time () + G_TIME_SPAN_SECOND);
		}
	}

	std::function<std::string ()> where_;
	std::atomic<gint64> last_beat_ { 0 };
	GMutex lock_;
	GCond stopped_;
	bool stop_ = false;
	GThread *thread_ = nullptr;
};

class StormTest : public PluginTest {
protected:
	void SetUp () override
	{
		PluginTest::SetUp ();
		/* Thousands of lines a schedule: kept, and shown on a divergence. */
		echo_logs (false);
	}

	/* Plays the schedule of seed; false on a divergence, which it reports. */
	bool play (guint32 seed);
	/* Back to the start of every schedule. */
	void reset ();

	guint64 n_events_ = 0;

private:
	bool play_event (const Event &event);
	bool quiet_point ();
	void join_changes ();
	void run_pending_callbacks ();
	std::string name_owner ();
	bool diverged (const std::string &what);

	struct Batch {
		std::vector<std::vector<std::pair<HostChannel *, Change>>> work;
		std::vector<GThread *> threads;
		std::atomic<guint> done { 0 };
	};

	guint32 seed_ = 0;
	std::vector<Event> schedule_;
	size_t at_ = 0;
	std::vector<ChannelModel> channels_;
	std::vector<StreamerRun> streamer_runs_;
	std::unique_ptr<Batch> batch_;
	/* Since the last quiet point. */
	size_t interval_first_write_ = 0;
	guint kills_ = 0;
	bool streamer_ended_ = false;
	/* Where the log stood when the plug-in had seen the streamer go. */
	static constexpr size_t no_log = G_MAXSIZE;
	size_t known_gone_from_ = no_log;
	/* Its own counter, apart from the fixture's: this barrier also updates
	 * the model. */
	int barrier_value_ = 1000000000;

public:
	std::unique_ptr<Watchdog> watchdog_;
	std::string where () const
	{
		return "seed " + std::to_string (seed_) + " (a schedule of " + std::to_string (schedule_.size ()) +
		       " events), at event " + std::to_string (at_ + 1) +
		       (at_ < schedule_.size () ? ": " + describe (schedule_[at_]) : std::string ());
	}
};

bool
StormTest::diverged (const std::string &what)
{
	std::ostringstream text;
	text << "divergence, " << where () << ":\n  " << what << "\nthe schedule:\n";
	for (size_t i = 0; i < schedule_.size (); i++)
		text << "  " << i + 1 << ". " << describe (schedule_[i]) << "\n";
	text << "the plug-in's log since the last quiet point:\n";
	for (const LogRecord &record : captured_logs ())
		text << "  " << (record.has_domain ? record.domain + ": " : std::string ()) << record.message << "\n";
	text << "replay: STORM_SEED=" << seed_ << " meson test -C BUILD Storm.Seeds/0";
	ADD_FAILURE () << text.str ();
	return false;
}

std::string
StormTest::name_owner ()
{
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
		bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
		g_variant_new ("(s)", "com.tesk.Streamer"), G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
		nullptr, nullptr);
	if (reply == nullptr)
		return "";
	const char *owner = nullptr;
	g_variant_get (reply, "(&s)", &owner);
	return owner;
}

/*
 * The plug-in shares this process's system bus connection, which received
 * every NameOwnerChanged the bus sent before the reply to a call of ours,
 * and queued its callbacks on the main context. Once two rounds of an idle
 * of low priority have run, the plug-in has taken in every name change up to
 * that call, and finished the push of the last appearance.
 */
void
StormTest::run_pending_callbacks ()
{
	for (int round = 0; round < 2; round++) {
		bool ran = false;
		GSource *idle = g_idle_source_new ();
		g_source_set_priority (idle, G_PRIORITY_LOW);
		g_source_set_callback (idle, [] (gpointer data) {
			*static_cast<bool *> (data) = true;
			return G_SOURCE_REMOVE;
		}, &ran, nullptr);
		g_source_attach (idle, nullptr);
		g_source_unref (idle);
		while (!ran)
			g_main_context_iteration (nullptr, TRUE);
	}
}

void
StormTest::join_changes ()
{
	if (batch_ == nullptr)
		return;
	Batch *batch = batch_.get ();
	if (!wait_until ([batch] { return batch->done == batch->threads.size (); }, "the host threads")) {
		/* A thread blocked in the plug-in cannot be joined. */
		fprintf (stderr, "storm: a host thread is blocked, %s\n", where ().c_str ());
		abort ();
	}
	for (GThread *thread : batch->threads)
		g_thread_join (thread);
	batch_.reset ();
	/* Which of racing changes came last, the host knows. */
	for (guint i = 0; i < n_subscribed; i++)
		channels_[i].current = host_channel_get_rotation (channel (i));
}

bool
StormTest::play_event (const Event &event)
{
	switch (event.kind) {
	case Kind::start: {
		/* Once the plug-in has seen the streamer go, it tries no write. */
		if (known_gone_from_ != no_log) {
			std::vector<LogRecord> records = captured_logs ();
			for (size_t r = known_gone_from_; r < records.size (); r++)
				if (is_warning_or_worse (records[r]) ||
				    g_str_has_prefix (records[r].message.c_str (), "set property "))
					return diverged ("with the streamer gone: " + records[r].message);
			known_gone_from_ = no_log;
		}
		std::vector<std::string> options { "--channels", std::to_string (n_published) };
		if (event.delay_ms > 0)
			options.insert (options.end (), { "--delay-ms", std::to_string (event.delay_ms) });
		if (event.reject > 0)
			options.insert (options.end (), { "--reject", std::to_string (event.reject) });
		if (event.kill_after > 0)
			options.insert (options.end (), { "--kill-after", std::to_string (event.kill_after) });
		streamer_runs_.push_back ({ streamer_.writes.size (), event.reject });
		streamer_.start (options);
		if (::testing::Test::HasFatalFailure ())
			return diverged ("the streamer did not start");
		if (event.kill_after > 0)
			streamer_ended_ = true;
		return true;
	}
	case Kind::stop:
	case Kind::kill:
		if (event.kind == Kind::stop) {
			streamer_.stop ();
		} else {
			streamer_.kill ();
			kills_++;
		}
		streamer_ended_ = true;
		if (event.settle) {
			wait_until ([this] { return name_owner ().empty (); }, "the streamer's name to go");
			run_pending_callbacks ();
			known_gone_from_ = captured_logs ().size ();
		}
		return true;
	case Kind::changes: {
		join_changes ();
		batch_ = std::make_unique<Batch> ();
		std::vector<std::vector<int>> racing (n_subscribed);
		for (const auto &changes : event.threads) {
			std::vector<std::pair<HostChannel *, Change>> work;
			for (const Change &change : changes) {
				work.push_back ({ channel (change.index), change });
				if (event.shared)
					racing[change.index].push_back (change.value);
				else
					channels_[change.index].set (change.value);
			}
			batch_->work.push_back (work);
		}
		for (guint i = 0; i < n_subscribed; i++)
			channels_[i].set_racing (racing[i]);
		struct Worker {
			Batch *batch;
			size_t t;
		};
		for (size_t t = 0; t < batch_->work.size (); t++)
			batch_->threads.push_back (g_thread_new ("host", [] (gpointer data) -> gpointer {
				std::unique_ptr<Worker> worker (static_cast<Worker *> (data));
				for (const auto &item : worker->batch->work[worker->t]) {
					if (item.second.pause_us > 0)
						g_usleep (item.second.pause_us);
					host_channel_set_rotation (item.first, item.second.value);
				}
				worker->batch->done++;
				g_main_context_wakeup (nullptr);
				return nullptr;
			}, new Worker { batch_.get (), t }));
		return true;
	}
	case Kind::append:
		for (int value : event.values) {
			g_autoptr(HostChannel) added = host_channel_new (value);
			host_service_add_channel (host_, added);
			channels_.emplace_back (streamer_runs_.size (), value);
		}
		return true;
	case Kind::quiet:
		return quiet_point ();
	}
	return true;
}

bool
StormTest::quiet_point ()
{
	join_changes ();
	if (!wait_until ([this] { return !name_owner ().empty (); }, "the streamer's name"))
		return diverged ("the streamer does not own its name");
	run_pending_callbacks ();

	/* A change of a channel that is written: once it is there, so is every
	 * write before it. */
	const StreamerRun &streamer_run = streamer_runs_.back ();
	guint index = streamer_run.reject == 1 ? 1 : 0;
	const Write barrier { static_cast<int> (index) + 1, barrier_value_++, false };
	channels_[index].set (barrier.rotation);
	host_channel_set_rotation (channel (index), barrier.rotation);
	if (!wait_until ([&] {
		    return std::find (streamer_.writes.begin () + static_cast<long> (streamer_run.first_write),
		                      streamer_.writes.end (), barrier) != streamer_.writes.end ();
	    }, "the barrier write"))
		return diverged ("the write of channel " + std::to_string (barrier.channel) + " = " +
		                 std::to_string (barrier.rotation) + " did not reach the streamer");

	/* Every value written is one the host gave that channel, never older
	 * than one written before. */
	size_t n_rejected = 0;
	for (size_t w = interval_first_write_; w < streamer_.writes.size (); w++) {
		const Write &write = streamer_.writes[w];
		if (write.channel < 1 || static_cast<size_t> (write.channel) > channels_.size ())
			return diverged ("a write to channel " + std::to_string (write.channel) + ", which the host lacks");
		if (!channels_[static_cast<size_t> (write.channel) - 1].written (write.rotation))
			return diverged ("channel " + std::to_string (write.channel) + " was written " +
			                 std::to_string (write.rotation) + ", not a value it held since the last write");
		if (write.rejected)
			n_rejected++;
	}

	/* The streamer holds each channel's value, but the one it rejects and
	 * those appended after it started, which it may or may not have. */
	for (size_t i = 0; i < channels_.size (); i++) {
		const int number = static_cast<int> (i) + 1;
		if (number == streamer_run.reject || channels_[i].first_run >= streamer_runs_.size ())
			continue;
		auto last = std::find_if (streamer_.writes.rbegin (), streamer_.writes.rend () -
		                          static_cast<long> (streamer_run.first_write),
		                          [&] (const Write &write) { return write.channel == number && !write.rejected; });
		if (last == streamer_.writes.rend () - static_cast<long> (streamer_run.first_write))
			return diverged ("the streamer never got channel " + std::to_string (number));
		if (last->rotation != channels_[i].current)
			return diverged ("the streamer holds " + std::to_string (last->rotation) + " for channel " +
			                 std::to_string (number) + ", the host " + std::to_string (channels_[i].current));
	}

	/*
	 * Each write the plug-in tried got an answer from the streamer, or
	 * failed with a warning; a rejection is a warning too. A kill may cut
	 * off the answer to a write the streamer took: at most one a kill.
	 */
	std::vector<LogRecord> records = captured_logs ();
	size_t n_tried = 0;
	size_t n_rejections = 0;
	size_t n_gone = 0;
	for (const LogRecord &record : records) {
		if (record.has_domain) {
			if (is_warning_or_worse (record))
				return diverged ("a warning from " + record.domain + ": " + record.message);
			continue;
		}
		if (is_debug (record)) {
			if (g_str_has_prefix (record.message.c_str (), "set property 'Rotation' in "))
				n_tried++;
		} else if (is_gone_error (record.message)) {
			n_gone++;
		} else if (std::any_of (streamer_runs_.begin (), streamer_runs_.end (), [&] (const StreamerRun &i) {
			           return i.reject > 0 && record.message == rejection (i.reject);
		           })) {
			n_rejections++;
		} else {
			return diverged ("a warning the schedule did not cause: " + record.message);
		}
	}
	const size_t n_answered = streamer_.writes.size () - interval_first_write_;
	if (n_gone > 0 && !streamer_ended_)
		return diverged (std::to_string (n_gone) + " writes failed, and no streamer went away");
	if (n_answered + n_gone < n_tried || n_answered + n_gone > n_tried + kills_)
		return diverged (std::to_string (n_tried) + " writes tried, " + std::to_string (n_answered) +
		                 " answered, " + std::to_string (n_gone) + " failed");
	if (n_rejections > n_rejected || n_rejected - n_rejections > n_answered + n_gone - n_tried)
		return diverged (std::to_string (n_rejected) + " writes rejected, " + std::to_string (n_rejections) +
		                 " warnings of a rejection");

	take_captured_logs ();
	interval_first_write_ = streamer_.writes.size ();
	kills_ = 0;
	streamer_ended_ = false;
	return true;
}

/* Back to the start of every schedule: no streamer, and the plug-in knows
 * it; the channels of the entry point only; no write seen. */
void
StormTest::reset ()
{
	join_changes ();
	if (streamer_.running ())
		streamer_.stop ();
	wait_until ([this] { return name_owner ().empty (); }, "the streamer's name to go");
	run_pending_callbacks ();

	/* The plug-in reads the array on this thread only, in a push: none runs
	 * now. Appended channels have no subscription. */
	GArray *array = nullptr;
	g_object_get (host_, "channels", &array, nullptr);
	g_array_set_size (array, n_subscribed);
	g_array_unref (array);

	streamer_.writes.clear ();
	interval_first_write_ = 0;
	kills_ = 0;
	streamer_ended_ = false;
	known_gone_from_ = no_log;
	streamer_runs_.clear ();
	channels_.clear ();
}

bool
StormTest::play (guint32 seed)
{
	reset ();
	seed_ = seed;
	schedule_ = make_schedule (seed);
	at_ = 0;

	for (const LogRecord &record : take_captured_logs ())
		if (is_warning_or_worse (record))
			return diverged ("a warning before the schedule began: " + record.message);

	/* Values of their own for the subscribed channels, while nothing is
	 * written. */
	for (guint i = 0; i < n_subscribed; i++) {
		int value = 100 + static_cast<int> (seed % 100) + static_cast<int> (i);
		host_channel_set_rotation (channel (i), value);
		channels_.emplace_back (0, value);
	}

	for (; at_ < schedule_.size (); at_++) {
		watchdog_->beat ();
		if (!play_event (schedule_[at_]))
			return false;
		n_events_++;
	}
	return true;
}

guint32
parse_seed (const char *text)
{
	char *end = nullptr;
	guint64 seed = g_ascii_strtoull (text, &end, 10);
	if (*text == '\0' || *end != '\0' || seed > G_MAXUINT32) {
		ADD_FAILURE () << "STORM_SEED takes a number from 0 to " << G_MAXUINT32 << ", not \"" << text << "\"";
		return 0;
	}
	return static_cast<guint32> (seed);
}

} /* namespace */

/* Each case plays a range of seeds of its own. */
class Storm : public StormTest, public ::testing::WithParamInterface<guint> {};

TEST_P (Storm, Seeds)
{
	make_host (std::vector<int> (n_subscribed, 0));
	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (logs::gone));
	watchdog_ = std::make_unique<Watchdog> ([this] { return where (); });

	const char *replay = g_getenv ("STORM_SEED");
	const char *seconds = g_getenv ("STORM_SECONDS");
	guint64 n_schedules = 0;
	bool ok = true;

	if (replay != nullptr) {
		guint32 seed = parse_seed (replay);
		ASSERT_FALSE (HasFailure ());
		ok = play (seed);
		n_schedules = 1;
	} else if (seconds != nullptr) {
		const gint64 run = static_cast<gint64> (g_ascii_strtoull (seconds, nullptr, 10)) * G_TIME_SPAN_SECOND;
		const gint64 begin = g_get_monotonic_time ();
		gint64 next_report = begin + 10 * G_TIME_SPAN_SECOND;
		long first_resident = 0;
		while (ok && (n_schedules == 0 || g_get_monotonic_time () - begin < run)) {
			ok = play (g_random_int ());
			n_schedules++;
			/* After the first schedule everything that stays is there. */
			if (n_schedules == 1)
				first_resident = resident_kb ();
			if (g_get_monotonic_time () >= next_report) {
				printf ("%" G_GUINT64_FORMAT " schedules, %" G_GUINT64_FORMAT " events, %" G_GINT64_FORMAT
				        " of %s s\n", n_schedules, n_events_, (g_get_monotonic_time () - begin) / G_TIME_SPAN_SECOND,
				        seconds);
				fflush (stdout);
				next_report += 10 * G_TIME_SPAN_SECOND;
			}
		}
		long last_resident = resident_kb ();
		printf ("resident: %ld kB after the first schedule, %ld kB after the last: %+ld kB\n", first_resident,
		        last_resident, last_resident - first_resident);
	} else {
		const char *wanted = g_getenv ("STORM_SCHEDULES");
		guint n = schedules_per_case;
		if (wanted != nullptr)
			n = static_cast<guint> (CLAMP (g_ascii_strtoull (wanted, nullptr, 10), 1, schedules_per_case));
		n = std::max (1u, n / slowdown ());
		for (guint i = 0; ok && i < n; i++) {
			ok = play (GetParam () * schedules_per_case + i + 1);
			n_schedules++;
		}
	}
	reset ();
	watchdog_.reset ();
	printf ("%" G_GUINT64_FORMAT " schedules, %" G_GUINT64_FORMAT " events, %d divergences\n", n_schedules,
	        n_events_, ok ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P (, Storm, ::testing::Range (0u, 8u));
