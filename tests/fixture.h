/*
 * The test fixture: a private bus that stands in for the system bus, the
 * stand-in streamer in a process of its own, and this process as the host,
 * which loads the built plug-in through GModule and keeps the default main
 * context running while a test waits.
 *
 * The plug-in keeps process-wide state and is initialised once per process,
 * so every test case runs in a process of its own (see tests/meson.build).
 */
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "host-objects.h"
#include "private-bus.h"

struct LogRecord {
	bool has_domain;
	std::string domain;
	GLogLevelFlags level;
	std::string message;
};

inline bool
is_debug (const LogRecord &record)
{
	return (record.level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_DEBUG;
}

inline bool
is_warning_or_worse (const LogRecord &record)
{
	return (record.level & G_LOG_LEVEL_MASK) <= G_LOG_LEVEL_WARNING;
}

/* Everything logged in this process, in order, from any thread. */
std::vector<LogRecord> captured_logs ();
/* Everything logged since the last take (or the start), forgotten here: for
 * a run too long to keep it all. */
std::vector<LogRecord> take_captured_logs ();
/* Whether log lines also go to standard error, as they do by default. */
void echo_logs (bool echo);
/* How many lines without a log domain have this level and text. */
size_t count_logs (GLogLevelFlags level, const std::string &message);
/* The texts of the lines without a log domain, in order, that pass keep. */
std::vector<std::string> plugin_log_texts (const std::function<bool (const LogRecord &)> &keep);

/* Blocks this thread, whichever it is, until the plug-in has logged this
 * text at this level count times; false after the watchdog's time. For a
 * thread that must act while the main thread is busy inside the plug-in. */
bool await_log (GLogLevelFlags level, const std::string &message, size_t count = 1);

/* How many times slower than natively the tests run (TEST_TIMEOUT_MULTIPLIER:
 * under emulation or valgrind), at least 1. */
guint slowdown ();
/* How long a wait may take before the watchdog fails the test. */
guint watchdog_seconds ();

/* Runs the default main context until done() holds; fails the test after
 * the watchdog's time. */
bool wait_until (const std::function<bool ()> &done, const std::string &what);

/* One write as the stand-in streamer reported it. */
struct Write {
	int channel;
	int rotation;
	bool rejected;

	bool operator== (const Write &other) const
	{
		return channel == other.channel && rotation == other.rotation &&
		       rejected == other.rejected;
	}
};
void PrintTo (const Write &write, std::ostream *os);

/* The cases of a parameterised test are structs with a name: GoogleTest
 * names the test after it, and prints it for the case instead of dumping the
 * struct's bytes, padding included. Such structs live at file scope, where
 * this operator finds them. */
template <typename Case>
auto
operator<< (std::ostream &os, const Case &c) -> decltype (static_cast<const char *> (c.name), os)
{
	return os << c.name;
}

struct CaseName {
	template <typename Case>
	std::string operator() (const ::testing::TestParamInfo<Case> &info) const
	{
		return info.param.name;
	}
};

/* tools/streamer-stub in a process of its own, on the test's bus. */
class Streamer {
public:
	~Streamer ();
	/* Starts it with these options and waits until it owns its name. */
	void start (const std::vector<std::string> &options = {});
	/* A clean exit: SIGTERM, then waits until the process is gone. */
	void stop ();
	/* No clean exit: SIGKILL, then waits until the process is gone. */
	void kill ();
	bool running () const { return process_ != nullptr; }

	/* Every write received since the last clear, across restarts. */
	std::vector<Write> writes;

private:
	void end (int signal_number);
	static void on_line (GObject *source, GAsyncResult *result, gpointer user_data);

	GSubprocess *process_ = nullptr;
	GDataInputStream *output_ = nullptr;
	bool ready_ = false;
	bool eof_ = false;
};

class PluginTest : public ::testing::Test {
protected:
	void SetUp () override;
	void TearDown () override;

	/* Ends the private bus daemon with this signal and waits until it is
	 * gone: SIGTERM for an orderly end, SIGKILL for a crash. */
	void stop_bus (int signal_number = SIGTERM);
	/* Leaves DBUS_SYSTEM_BUS_ADDRESS pointing at nothing (the bus stopped):
	 * to be called before anything in this process reaches the bus. */
	void use_missing_bus ();

	/* A host object whose channels start with these rotations. */
	HostService *make_host (const std::vector<int> &rotations);
	HostChannel *channel (guint index) const { return host_service_get_channel (host_, index); }

	/* Loads the plug-in as the rotation service does and calls its entry
	 * point with the host object. */
	gboolean init_plugin (GObject *host);
	gboolean init_plugin () { return init_plugin (G_OBJECT (host_)); }
	/* Closes the module handle, as a host that unloads its plug-ins would. */
	void close_plugin ();

	/* Waits until the streamer has seen count writes in all. */
	bool wait_for_writes (size_t count);
	/* Waits until the plug-in has logged this debug line count times. */
	bool wait_for_debug (const std::string &message, size_t count = 1);
	/* Sets a channel to a value that nothing else writes and waits for it:
	 * every write caused before it has then reached the streamer. Returns
	 * the write it made. */
	Write barrier (guint index);

	/* Changes the rotations from n_threads threads at once, n_changes each,
	 * spread over the channels, while the main context keeps running; then
	 * waits until the streamer holds every channel's final value. */
	void change_from_threads (int n_threads, int n_changes);
	/* Whether the last write of every channel is the host's value. */
	bool streamer_matches_host () const;

	/* The full push of the host's current values, channel 1 first. */
	std::vector<Write> expected_push (guint n_streamer_channels = G_MAXUINT);

	PrivateBus bus_;
	Streamer streamer_;
	HostService *host_ = nullptr;

private:
	GModule *module_ = nullptr;
	int barrier_value_ = 1000000;
};

/* The log texts the plug-in writes, as the rotation service's logs show them. */
namespace logs {
extern const char watching[];
extern const char up[];
extern const char gone[];
extern const char not_up[];
std::string connect (int index);
std::string set (int channel);
std::string received ();
} /* namespace logs */
