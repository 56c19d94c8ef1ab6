#include "fixture.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace {

GMutex log_mutex;
GCond log_logged;
std::vector<LogRecord> log_records;
int log_echo = TRUE; /* atomic */

// Runs on whichever thread logs. A line without a GLIB_DOMAIN field keeps has_domain false, which
// is how the plug-in's lines are told from those of libraries.
GLogWriterOutput
capture_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
	LogRecord record { false, {}, level, {} };

	for (gsize i = 0; i < n_fields; i++) {
		auto value = static_cast<const char *> (fields[i].value);
		if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0) {
			record.has_domain = true;
			record.domain = value;
		} else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0) {
			record.message = value;
		}
	}
	{
		// The lock covers only the append and the wake-up, so the default writer below runs
		// without it and a slow standard error does not hold up other threads.
		g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&log_mutex);
		log_records.push_back (record);
		g_cond_broadcast (&log_logged);
	}
	if (!g_atomic_int_get (&log_echo))
		return G_LOG_WRITER_HANDLED;
	return g_log_writer_default (level, fields, n_fields, user_data);
}

/* The environment variable, or a test failure naming it. */
const char *
required_env (const char *name)
{
	const char *value = g_getenv (name);
	if (value == nullptr)
		ADD_FAILURE () << name << " is not set; run the tests through meson test";
	return value;
}

} /* namespace */

// An unset variable gives 1, and so does text that parses as 0, such as "abc". With "5" the factor
// is 5 and watchdog_seconds() returns 100.
guint
slowdown ()
{
	const char *multiplier = g_getenv ("TEST_TIMEOUT_MULTIPLIER");
	guint factor = multiplier != nullptr ? static_cast<guint> (g_ascii_strtoull (multiplier, nullptr, 10)) : 1;
	return factor > 0 ? factor : 1;
}

guint
watchdog_seconds ()
{
	return 20 * slowdown ();
}

std::vector<LogRecord>
captured_logs ()
{
	g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&log_mutex);
	return log_records;
}

namespace {

// The caller must hold log_mutex; GMutex is not recursive, so this cannot take it again for
// await_log, which already has it. The mask strips flags such as G_LOG_FLAG_FATAL before the
// levels are compared, and the text must match in full.
size_t
count_locked (GLogLevelFlags level, const std::string &message)
{
	size_t count = 0;
	for (const auto &record : log_records)
		if (!record.has_domain && (record.level & G_LOG_LEVEL_MASK) == level &&
		    record.message == message)
			count++;
	return count;
}

} /* namespace */

std::vector<LogRecord>
take_captured_logs ()
{
	g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&log_mutex);
	std::vector<LogRecord> records;
	// Swapping under the lock means no record is lost or returned twice. Afterwards count_logs and
	// await_log see only what is logged from here on.
	records.swap (log_records);
	return records;
}

void
echo_logs (bool echo)
{
	g_atomic_int_set (&log_echo, echo);
}

size_t
count_logs (GLogLevelFlags level, const std::string &message)
{
	g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&log_mutex);
	return count_locked (level, message);
}

bool
await_log (GLogLevelFlags level, const std::string &message, size_t count)
{
	// The deadline is fixed once, so unrelated log lines that wake the loop do not extend the
	// wait.
	gint64 deadline = g_get_monotonic_time () + watchdog_seconds () * G_TIME_SPAN_SECOND;
	g_autoptr(GMutexLocker) G_GNUC_UNUSED locker = g_mutex_locker_new (&log_mutex);
	// Records already present count too, so a line logged before the call is not missed. The wait
	// releases the mutex, letting capture_log append, and the loop counts again after every
	// wake-up, spurious ones included.
	while (count_locked (level, message) < count)
		if (!g_cond_wait_until (&log_logged, &log_mutex, deadline))
			return false;
	return true;
}

// Filters a copy of the records, so keep runs without log_mutex held and may itself log.
std::vector<std::string>
plugin_log_texts (const std::function<bool (const LogRecord &)> &keep)
{
	std::vector<std::string> texts;
	for (const auto &record : captured_logs ())
		if (!record.has_domain && keep (record))
			texts.push_back (record.message);
	return texts;
}

void
PrintTo (const Write &write, std::ostream *os)
{
	*os << "channel " << write.channel << (write.rejected ? ": rejected " : ": ")
	    << "Rotation = " << write.rotation;
}

namespace logs {
const char watching[] = "Start watching for name changes for com.tesk.Streamer\n";
const char up[] = "com.tesk.Streamer is up, set the rotations properties.\n";
const char gone[] = "com.tesk.Streamer disappeared from DBus.\n";
const char not_up[] = "property_notify called but streamer is not up";

// The index counts from 0 while set() takes a channel number from 1: connect (1) and set (2)
// concern the same channel.
std::string
connect (int index)
{
	return "Connect to 'notify::current-rotation' for channel " + std::to_string (index) +
	       " from streamer plugin.";
}

std::string
set (int channel)
{
	return "set property 'Rotation' in 'com.tesk.Streamer.Video.Channel' of "
	       "'/com/tesk/Streamer/Video/Channel/" + std::to_string (channel) + "'.";
}

std::string
received ()
{
	return "Received notification for 'current-rotation' property.";
}
} /* namespace logs */

Streamer::~Streamer ()
{
	if (running ())
		end (SIGTERM);
}

void
Streamer::start (const std::vector<std::string> &options)
{
	ASSERT_FALSE (running ());

	const char *stub = required_env ("STREAMER_STUB");
	ASSERT_NE (stub, nullptr);
	std::vector<std::string> argv = built_program (stub);
	argv.insert (argv.end (), options.begin (), options.end ());

	g_autoptr(GError) error = nullptr;
	process_ = spawn_child (argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
	ASSERT_NE (process_, nullptr) << error->message;

	output_ = g_data_input_stream_new (g_subprocess_get_stdout_pipe (process_));
	// The object can be started again after an end; a ready_ or eof_ left from the previous run
	// would finish the wait below at once. Writes are kept on purpose.
	ready_ = false;
	eof_ = false;
	g_data_input_stream_read_line_async (output_, G_PRIORITY_DEFAULT, nullptr, on_line, this);
	// Waiting for eof_ as well makes a streamer that dies early fail here at once instead of after
	// the watchdog's time.
	ASSERT_TRUE (wait_until ([this] { return ready_ || eof_; }, "the streamer to own its name"));
	ASSERT_TRUE (ready_) << "the streamer ended before it owned its name";
}

void
Streamer::on_line (GObject *source, GAsyncResult *result, gpointer user_data)
{
	auto self = static_cast<Streamer *> (user_data);
	g_autofree char *line = g_data_input_stream_read_line_finish (G_DATA_INPUT_STREAM (source),
	                                                              result, nullptr, nullptr);
	// End of output and a read error both give NULL here. No further read is queued, so the
	// callback chain stops.
	if (line == nullptr) {
		self->eof_ = true;
		return;
	}

	int channel = 0;
	int rotation = 0;
	// Both numbers must convert for a match: "channel 3: rejected Rotation = 90" yields only 1
	// with the first pattern and falls through to the second. Other lines are ignored.
	if (g_str_has_prefix (line, "ready:"))
		self->ready_ = true;
	else if (sscanf (line, "channel %d: Rotation = %d", &channel, &rotation) == 2)
		self->writes.push_back ({ channel, rotation, false });
	else if (sscanf (line, "channel %d: rejected Rotation = %d", &channel, &rotation) == 2)
		self->writes.push_back ({ channel, rotation, true });

	// Each read delivers one line, so the next must be requested here or output would stop
	// arriving.
	g_data_input_stream_read_line_async (self->output_, G_PRIORITY_DEFAULT, nullptr, on_line, self);
}

void
Streamer::stop ()
{
	end (SIGTERM);
}

void
Streamer::kill ()
{
	end (SIGKILL);
}

void
Streamer::end (int signal_number)
{
	if (!running ())
		return;

	g_subprocess_send_signal (process_, signal_number);
	/* Every line it printed is read before the process counts as gone. */
	wait_until ([this] { return eof_; }, "the streamer's output to end");
	// The exit status may be queried only once the process has been waited for.
	g_subprocess_wait (process_, nullptr, nullptr);
	/* It exits with 0 on SIGTERM; anything else is a fault of its own, such
	 * as a sanitizer's report when it is built with one. */
	if (signal_number == SIGTERM) {
		EXPECT_TRUE (g_subprocess_get_successful (process_)) << "the streamer did not exit cleanly";
	}
	g_clear_object (&output_);
	// Clearing process_ is what makes running () false, so a second stop or the destructor does
	// nothing.
	g_clear_object (&process_);
}

void
PluginTest::SetUp ()
{
	// GLib allows the writer function to be set only once per process, while SetUp runs for every
	// test.
	static bool writer_set = false;
	if (!writer_set) {
		g_log_set_writer_func (capture_log, nullptr, nullptr);
		writer_set = true;
	}

	const char *config = required_env ("TEST_BUS_CONFIG");
	ASSERT_NE (config, nullptr);
	g_autoptr(GError) error = nullptr;
	ASSERT_TRUE (bus_.start (config, false, &error)) << "cannot start dbus-daemon: " << error->message;
}

void
PluginTest::stop_bus (int signal_number)
{
	bus_.stop (signal_number);
}

void
PluginTest::use_missing_bus ()
{
	/* DBUS_SYSTEM_BUS_ADDRESS stays as it is, set before anything was
	 * spawned, and nothing listens there any more: a machine without the bus. */
	stop_bus (SIGKILL);
}

void
PluginTest::TearDown ()
{
	// The streamer goes first, while the bus is still there, so that its exit status reflects the
	// SIGTERM and not a lost connection.
	streamer_.stop ();
	bus_.stop (SIGKILL);
	/* The plug-in keeps the array, and with it the channels, for good. */
	g_clear_object (&host_);
}

// The returned pointer is borrowed; the fixture holds the reference and drops it in TearDown.
HostService *
PluginTest::make_host (const std::vector<int> &rotations)
{
	host_ = host_service_new ();
	for (int rotation : rotations) {
		g_autoptr(HostChannel) channel = host_channel_new (rotation);
		host_service_add_channel (host_, channel);
	}
	return host_;
}

// FALSE has two sources: a plug-in that cannot be loaded, which also fails the test, and an entry
// point that refuses the host, which does not, so tests can expect it.
gboolean
PluginTest::init_plugin (GObject *host)
{
	const char *path = required_env ("ROTATION_PLUGIN");
	if (path == nullptr)
		return FALSE;

	g_autoptr(GError) error = nullptr;
	HostPluginInit init = host_load_plugin (path, &module_, &error);
	if (init == nullptr) {
		ADD_FAILURE () << error->message;
		return FALSE;
	}
	return init (host);
}

void
PluginTest::close_plugin ()
{
	ASSERT_NE (module_, nullptr);
	EXPECT_TRUE (g_module_close (module_)) << g_module_error ();
	module_ = nullptr;
}

bool
wait_until (const std::function<bool ()> &done, const std::string &what)
{
	bool expired = false;
	// The source writes to a local variable, so it must be gone before this function returns. On
	// expiry it removes itself; otherwise g_source_remove does it below.
	guint watchdog = g_timeout_add_seconds (watchdog_seconds (), [] (gpointer data) {
		*static_cast<bool *> (data) = true;
		return G_SOURCE_REMOVE;
	}, &expired);

	// Each iteration blocks until something is dispatched or the context is woken, so a condition
	// changed by another thread needs a g_main_context_wakeup to be noticed promptly.
	while (!done () && !expired)
		g_main_context_iteration (nullptr, TRUE);

	if (expired) {
		ADD_FAILURE () << "timed out waiting for " << what;
		return false;
	}
	g_source_remove (watchdog);
	return true;
}

bool
PluginTest::wait_for_writes (size_t count)
{
	return wait_until ([this, count] { return streamer_.writes.size () >= count; },
	                   std::to_string (count) + " writes on the streamer");
}

bool
PluginTest::wait_for_debug (const std::string &message, size_t count)
{
	return wait_until ([&] { return count_logs (G_LOG_LEVEL_DEBUG, message) >= count; },
	                   "the debug line \"" + message + "\"");
}

// The first call with index 0 makes the write { 1, 1000000, false }, the next uses 1000001, so a
// barrier never matches an earlier one. It must be the last write seen, so nothing else may be
// changing rotations meanwhile.
Write
PluginTest::barrier (guint index)
{
	const Write write { static_cast<int> (index) + 1, barrier_value_++, false };
	host_channel_set_rotation (channel (index), write.rotation);
	wait_until ([&] {
		return !streamer_.writes.empty () && streamer_.writes.back () == write;
	}, "the barrier write");
	return write;
}

void
PluginTest::change_from_threads (int n_threads, int n_changes)
{
	struct Worker {
		HostService *host;
		int seed;
		int n_changes;
		std::atomic<int> *done;
	};
	std::atomic<int> done { 0 };
	std::vector<Worker> workers;
	for (int t = 0; t < n_threads; t++)
		workers.push_back ({ host_, t, n_changes, &done });

	// Threads start only once workers is complete, because they keep pointers into it and growth
	// would move its elements.
	std::vector<GThread *> threads;
	for (auto &worker : workers)
		threads.push_back (g_thread_new ("changer", [] (gpointer data) -> gpointer {
			auto w = static_cast<Worker *> (data);
			guint n_channels = host_service_get_n_channels (w->host);
			for (int n = 0; n < w->n_changes; n++) {
				// With 3 channels, seed 1 visits indexes 1, 2, 0, 1 and so on. Its values are
				// 100000, 100001 and up, apart from other threads' values while n_changes stays
				// within 100000.
				guint index = static_cast<guint> (w->seed + n) % n_channels;
				host_channel_set_rotation (host_service_get_channel (w->host, index),
				                           w->seed * 100000 + n);
			}
			(*w->done)++;
			// Comes after the increment, so the woken main loop sees the new count.
			g_main_context_wakeup (nullptr);
			return nullptr;
		}, &worker));

	/* Keep reading the streamer's output while the threads run. */
	EXPECT_TRUE (wait_until ([&] { return done == n_threads; }, "the changing threads"));
	for (GThread *thread : threads)
		g_thread_join (thread);

	/* GObject merges notifications of one object that overlap across
	 * threads, so there may be fewer writes than changes; but once the
	 * changes stop, the streamer holds every channel's final value. */
	EXPECT_TRUE (wait_until ([this] { return streamer_matches_host (); },
	                         "the streamer to hold the final values"));
}

bool
PluginTest::streamer_matches_host () const
{
	guint n_channels = host_service_get_n_channels (host_);
	// Slot 0 stays unused so that channel numbers index directly. G_MININT marks a channel with no
	// accepted write yet; later writes overwrite earlier ones.
	std::vector<int> last (n_channels + 1, G_MININT);
	for (const Write &write : streamer_.writes)
		if (write.channel >= 1 && static_cast<guint> (write.channel) <= n_channels && !write.rejected)
			last[static_cast<size_t> (write.channel)] = write.rotation;
	for (guint i = 0; i < n_channels; i++)
		if (last[i + 1] != host_channel_get_rotation (channel (i)))
			return false;
	return true;
}

std::vector<Write>
PluginTest::expected_push (guint n_streamer_channels)
{
	std::vector<Write> push;
	for (guint i = 0; i < host_service_get_n_channels (host_); i++)
		push.push_back ({ static_cast<int> (i) + 1, host_channel_get_rotation (channel (i)),
		                  false });
	// Only ever shortens: host values 0, 90, 180 with 2 streamer channels leave { 1, 0 } and { 2,
	// 90 }. Without the check, the default G_MAXUINT would try to grow the list.
	if (n_streamer_channels < push.size ())
		push.resize (n_streamer_channels);
	return push;
}
