/*
 * What the stand-in host and streamer share as command-line programs: their
 * locale, how they read their options and numbers and report what goes wrong
 * (on standard error, or to the journal when they run as services), and how
 * they name the system bus.
 */
#pragma once

#include <gio/gio.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>

/* The environment's locale. In plain C, GLib prints its quotes and ellipses
 * in ASCII as "?", so the characters are taken from C.UTF-8 then, which a
 * minimal root has too; without it they stay C's. */
inline void
tool_set_locale (const char *program)
{
	g_set_prgname (program);
	setlocale (LC_ALL, "");
	const char *ctype = setlocale (LC_CTYPE, nullptr);
	if (ctype == nullptr || g_str_equal (ctype, "C") || g_str_equal (ctype, "POSIX"))
		setlocale (LC_CTYPE, "C.UTF-8");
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
	g_autofree GLogField *named = g_new (GLogField, n_fields + 1);
	for (gsize i = 0; i < n_fields; i++) {
		named[i] = fields[i];
		if (message != nullptr && g_strcmp0 (fields[i].key, "MESSAGE") == 0)
			named[i] = { "MESSAGE", message, -1 };
	}
	named[n_fields] = { "SYSLOG_IDENTIFIER", g_get_prgname (), -1 };
	return g_log_writer_journald (level, named, n_fields + 1, nullptr) == G_LOG_WRITER_HANDLED;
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
