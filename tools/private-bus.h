/*
 * A private bus that stands in for the system bus, the processes that run on
 * it, and a monitor that sees every message on it: what the tests and the
 * bench share. Failures come back as GError; each caller reports them in its
 * own way.
 */
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

/* A child process that is killed when this one dies, even by a crash or a
 * sanitizer's abort: left behind, it would hold our output pipes open. */
GSubprocess *spawn_child (const std::vector<std::string> &argv, GSubprocessFlags flags,
                          GError **error);

/* The command line that runs a program built here: through the cross build's
 * emulator (TEST_EXE_WRAPPER) when there is one. */
std::vector<std::string> built_program (const char *path);

/* A dbus-daemon of our own, reached as the system bus. */
class PrivateBus {
public:
	/* Chooses the address, and spawns nothing. */
	PrivateBus ();
	~PrivateBus ();
	PrivateBus (const PrivateBus &) = delete;
	PrivateBus &operator= (const PrivateBus &) = delete;

	/* Points DBUS_SYSTEM_BUS_ADDRESS at the address (the first time, before
	 * anything is spawned: setenv is not safe once threads run), then starts
	 * dbus-daemon with this configuration there and waits until it listens.
	 * What the daemon says on standard error goes to ours, but for its line
	 * about the file descriptor limit (see private-bus.cpp), or nowhere when
	 * quiet. May be called again after stop (): the address stays the same. */
	bool start (const char *config, bool quiet, GError **error);
	/* Sends the daemon this signal and waits until it is gone: SIGTERM for an
	 * orderly end, SIGKILL for a crash. Its clients' connections close. */
	void stop (int signal_number);
	bool running () const { return daemon_ != nullptr; }

	const std::string &address () const { return address_; }
	/* The daemon's process id, as text; NULL while it is not running. */
	const char *identifier () const;

private:
	std::string address_;
	GSubprocess *daemon_ = nullptr;
	GThread *errors_ = nullptr; /* passes the daemon's standard error on */
};

/* One message as a monitor saw it. */
struct SeenMessage {
	GDBusMessageType type;
	guint32 serial;
	guint32 reply_serial;
	std::string sender;
	std::string destination;
	std::string path;
	std::string interface;
	std::string member;
	std::string error_name;
	std::string signature;
	std::string body; /* g_variant_print () with types; empty without a body */
};

/* A connection to the bus that has become a monitor of every message on it
 * (org.freedesktop.DBus.Monitoring.BecomeMonitor). */
class BusMonitor {
public:
	BusMonitor ();
	~BusMonitor ();
	BusMonitor (const BusMonitor &) = delete;
	BusMonitor &operator= (const BusMonitor &) = delete;

	bool start (const char *address, GError **error);
	void stop ();

	/* Pings the bus daemon from connection and waits until the monitor has
	 * seen the reply. One sender's messages reach the monitor in the order it
	 * sent them, so every message connection sent before, and every reply it
	 * got, has then been seen. Returns what was seen since the previous take
	 * (or the start) up to the Ping, and forgets it all up to the reply. */
	bool take (GDBusConnection *connection, std::vector<SeenMessage> *messages, GError **error);

private:
	static GDBusMessage *on_message (GDBusConnection *connection, GDBusMessage *message,
	                                 gboolean incoming, gpointer user_data);

	GDBusConnection *connection_ = nullptr;
	GMutex lock_;
	GCond seen_; /* a message was added to messages_ */
	std::vector<SeenMessage> messages_;
};
