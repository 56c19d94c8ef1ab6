/*
 * What the stand-in host, the stand-in streamer and streamer-check share as
 * command-line programs: their locale, how they read their options and
 * numbers and report what goes wrong (on standard error, or to the journal
 * when they run as services), how they name the system bus and ask the bus
 * daemon, and how a signal stops them.
 */
#pragma once

#include <gio/gio.h>
#include <glib-unix.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>
#include <unistd.h>

/* The environment's locale. In plain C, GLib prints its quotes and ellipses
 * in ASCII as "?", so the characters are taken from C.UTF-8 then, which a
 * minimal root has too; without it they stay C's. */
inline void
tool_set_locale (const char *program)
{
	g_set_prgname (program);
	/* A locale the environment names and the system lacks leaves C's. */
	static_cast<void> (setlocale (LC_ALL, ""));
	const char *ctype = setlocale (LC_CTYPE, nullptr);
	if (ctype == nullptr || g_str_equal (ctype, "C") || g_str_equal (ctype, "POSIX"))
		static_cast<void> (setlocale (LC_CTYPE, "C.UTF-8"));
}

/* One line per event, as it happens, also into a pipe. Only a mode the C
 * library lacks could make it fail. */
inline void
tool_print_lines_at_once ()
{
	static_cast<void> (setvbuf (stdout, nullptr, _IOLBF, 0));
}

/* Whether arg is one of entries' options (or a cluster of short ones, its
 * last) whose value is the next argument, as GOptionContext reads it. */
inline bool
tool_takes_value (const GOptionEntry *entries, const char *arg)
{
	if (arg[0] != '-' || arg[1] == '\0' || g_str_equal (arg, "--"))
		return false;
	bool is_long = arg[1] == '-';
	if (is_long && strchr (arg, '=') != nullptr)
		return false;
	for (const GOptionEntry *entry = entries; entry->long_name != nullptr; entry++) {
		if (entry->arg == G_OPTION_ARG_NONE || *entry->long_name == '\0')
			continue;
		if (is_long ? g_str_equal (arg + 2, entry->long_name)
		            : entry->short_name != '\0' && arg[strlen (arg) - 1] == entry->short_name)
			return true;
	}
	return false;
}

/*
 * How many words of argv are for GOptionContext: all of them, unless an
 * option that takes a value has none, being the last option or followed by
 * the "--" that ends the options. GLib would take that "--" for its value;
 * cut after the option, it says "Missing argument for" it instead.
 */
inline int
tool_up_to_missing_value (int argc, char **argv, const GOptionEntry *entries)
{
	for (int i = 1; i < argc && !g_str_equal (argv[i], "--"); i++) {
		if (!tool_takes_value (entries, argv[i]))
			continue;
		if (i + 1 == argc || g_str_equal (argv[i + 1], "--"))
			return i + 1;
		i++;
	}
	return argc;
}

/* Whether standard error is a journal stream, as a service's is under
 * systemd: the tools then send their records to the journal with their
 * priority, which a line on a stream cannot carry. Asked once. */
inline bool
tool_logs_to_journal ()
{
	static const bool journal = g_log_writer_is_journald (fileno (stderr));
	return journal;
}

/* Sends a record to the journal under the tool's name, with message in place
 * of its MESSAGE when not NULL; the fields must include MESSAGE and
 * PRIORITY. FALSE when the journal did not take it. */
inline bool
tool_send_to_journal (GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                      const char *message = nullptr)
{
	std::vector<GLogField> named (fields, fields + n_fields);
	for (GLogField &field : named)
		if (message != nullptr && g_strcmp0 (field.key, "MESSAGE") == 0)
			field = { "MESSAGE", message, -1 };
	named.push_back ({ "SYSLOG_IDENTIFIER", g_get_prgname (), -1 });
	return g_log_writer_journald (level, named.data (), named.size (), nullptr) == G_LOG_WRITER_HANDLED;
}

/* What goes wrong, as the tool says it: a line on standard error, or a
 * record in the journal at level's priority: tool_error() (3) for what ends
 * the tool, tool_warning() (4) for what it goes on after. */
G_GNUC_PRINTF (2, 3) inline void
tool_say (GLogLevelFlags level, const char *format, ...)
{
	va_list args;
	va_start (args, format);
	g_autofree char *text = g_strdup_vprintf (format, args);
	va_end (args);

	if (tool_logs_to_journal ()) {
		const GLogField fields[] = {
			{ "MESSAGE", text, -1 },
			{ "PRIORITY", level == G_LOG_LEVEL_WARNING ? "4" : "3", -1 },
		};
		if (tool_send_to_journal (level, fields, G_N_ELEMENTS (fields)))
			return;
	}
	g_printerr ("%s\n", text);
}
#define tool_error(...) tool_say (G_LOG_LEVEL_CRITICAL, __VA_ARGS__)
#define tool_warning(...) tool_say (G_LOG_LEVEL_WARNING, __VA_ARGS__)

/* A line on standard error for bad usage, and GLib's usual hint after it;
 * returns the status for bad usage. */
G_GNUC_PRINTF (1, 2) inline int
tool_usage_error (const char *format, ...)
{
	va_list args;
	va_start (args, format);
	g_autofree char *text = g_strdup_vprintf (format, args);
	va_end (args);

	tool_error ("%s: %s", g_get_prgname (), text);
	if (!tool_logs_to_journal ())
		g_printerr ("Run '%s --help' to see a full list of available command line options.\n",
		            g_get_prgname ());
	return 2;
}

/*
 * Reads argv's options, entries' callbacks given data, for a program that
 * takes no operands; --help shows parameter_string and summary. Returns 0
 * when every word was read, or says what is wrong as tool_usage_error ()
 * does and returns its status.
 */
inline int
tool_parse_options (int argc, char **argv, const char *parameter_string, const char *summary,
                    const GOptionEntry *entries, gpointer data)
{
	g_autoptr(GOptionContext) context = g_option_context_new (parameter_string);
	g_option_context_set_summary (context, summary);
	g_autoptr(GOptionGroup) group = g_option_group_new (nullptr, nullptr, nullptr, data, nullptr);
	g_option_group_add_entries (group, entries);
	g_option_context_set_main_group (context, static_cast<GOptionGroup *> (g_steal_pointer (&group)));

	g_autoptr(GError) error = nullptr;
	argc = tool_up_to_missing_value (argc, argv, entries);
	if (!g_option_context_parse (context, &argc, &argv, &error))
		return tool_usage_error ("%s", error->message);
	if (argc > 1)
		return tool_usage_error ("unexpected argument \"%s\"", argv[1]);
	return 0;
}

/* A whole number from min to max; the error names what it was meant to be,
 * and quotes the word when it is no number. */
inline gboolean
tool_parse_number (const char *word, const char *what, gint64 min, gint64 max,
                   gint64 *number, GError **error)
{
	g_autoptr(GError) local_error = nullptr;

	if (g_ascii_string_to_signed (word, 10, min, max, number, &local_error))
		return TRUE;
	if (g_error_matches (local_error, G_NUMBER_PARSER_ERROR, G_NUMBER_PARSER_ERROR_OUT_OF_BOUNDS))
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
		             "%s %s is out of %s (%" G_GINT64_FORMAT " to %" G_GINT64_FORMAT ")",
		             what, word, min == G_MININT && max == G_MAXINT ? "the range of an int" : "range",
		             min, max);
	else
		g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
		             "%s \"%s\" is not a whole number", what, word);
	return FALSE;
}

/* The address GIO tries for the system bus, for a message that says where
 * it could not connect. */
inline char *
tool_system_bus_address ()
{
	char *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	return address != nullptr ? address : g_strdup ("(no address)");
}

/* A call to the bus daemon itself; NULL, with error set where error is not
 * NULL, when it fails. */
inline GVariant *
tool_call_bus (GDBusConnection *bus, const char *method, GVariant *parameters,
               const char *reply_type, GError **error)
{
	return g_dbus_connection_call_sync (bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
	                                    "org.freedesktop.DBus", method, parameters,
	                                    G_VARIANT_TYPE (reply_type), G_DBUS_CALL_FLAGS_NONE, -1,
	                                    nullptr, error);
}

/* The unique name that owns name, NULL when none does; and its process, as
 * the bus daemon tells it, or 0 where it does not. */
inline char *
tool_name_owner (GDBusConnection *bus, const char *name, guint32 *process)
{
	*process = 0;
	g_autoptr(GVariant) owner = tool_call_bus (bus, "GetNameOwner", g_variant_new ("(s)", name),
	                                           "(s)", nullptr);
	if (owner == nullptr)
		return nullptr;
	char *unique_name = nullptr;
	g_variant_get (owner, "(s)", &unique_name);
	g_autoptr(GVariant) pid = tool_call_bus (bus, "GetConnectionUnixProcessID",
	                                         g_variant_new ("(s)", unique_name), "(u)", nullptr);
	if (pid != nullptr)
		g_variant_get (pid, "(u)", process);
	return unique_name;
}

/* Where the first SIGINT or SIGTERM goes: the write end of a pipe that the
 * main context watches, and what it calls then. */
struct ToolStop {
	int pipe = -1;
	GSourceFunc on_stop = nullptr;
	gpointer data = nullptr;
};
inline ToolStop tool_stop;

inline gboolean
tool_on_stop_pipe (gint fd, GIOCondition, gpointer)
{
	char byte = 0;
	/* The byte is only a wake-up: whether or not it is read, the pipe
	 * is not watched again. */
	/* GCC warns of a discarded read() even cast to void, where glibc's
	 * fortified headers mark it: the result is held, then dropped. */
	ssize_t got = read (fd, &byte, 1);
	static_cast<void> (got);
	tool_stop.on_stop (tool_stop.data);
	return G_SOURCE_REMOVE;
}

/* SIGINT and SIGTERM take their default action again, and end the tool at
 * once. Async-signal-safe. */
inline void
tool_stop_by_default ()
{
	struct sigaction by_default = {};
	by_default.sa_handler = SIG_DFL;
	sigaction (SIGINT, &by_default, nullptr);
	sigaction (SIGTERM, &by_default, nullptr);
}

/* A signal handler: only async-signal-safe calls, and errno as it was. */
inline void
tool_on_stop_signal (int)
{
	int saved = errno;
	tool_stop_by_default ();
	/* Nothing can be done here if it fails; the next signal still ends the
	 * tool. */
	ssize_t written = write (tool_stop.pipe, "", 1);
	static_cast<void> (written);
	errno = saved;
}

/*
 * The tool stops on SIGINT or SIGTERM: at the first, on_stop is called on
 * the main context, as by g_unix_signal_add (); a second of either, which
 * then takes its default action, ends the tool at once, by that signal. The
 * main context may be busy for long, and run nothing (the host's during a
 * push to a slow streamer, the stub's while it delays an answer): the second
 * Ctrl-C ends it all the same. tool_stop_by_default () ends this.
 */
inline gboolean
tool_stop_on_signals (GSourceFunc on_stop, gpointer data, GError **error)
{
	int fds[2];
	if (!g_unix_open_pipe (fds, FD_CLOEXEC, error))
		return FALSE;
	tool_stop = { fds[1], on_stop, data };
	g_unix_fd_add (fds[0], G_IO_IN, tool_on_stop_pipe, nullptr);

	/* Each blocks the other while its handler runs, so that one that
	 * comes meanwhile finds the default action. */
	struct sigaction action = {};
	action.sa_handler = tool_on_stop_signal;
	sigemptyset (&action.sa_mask);
	sigaddset (&action.sa_mask, SIGINT);
	sigaddset (&action.sa_mask, SIGTERM);
	action.sa_flags = SA_RESTART;
	sigaction (SIGINT, &action, nullptr);
	sigaction (SIGTERM, &action, nullptr);
	return TRUE;
}
