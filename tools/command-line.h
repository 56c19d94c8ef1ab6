/*
 * What the stand-in host and streamer share as command-line programs: their
 * locale, how they report bad usage, and how they name the system bus.
 */
#pragma once

#include <gio/gio.h>

#include <clocale>
#include <cstdarg>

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

/* A line on standard error for bad usage, and GLib's usual hint after it;
 * returns the status for bad usage. */
G_GNUC_PRINTF (1, 2) inline int
tool_usage_error (const char *format, ...)
{
	va_list args;
	va_start (args, format);
	g_autofree char *text = g_strdup_vprintf (format, args);
	va_end (args);

	g_printerr ("%s: %s\n", g_get_prgname (), text);
	g_printerr ("Run '%s --help' to see a full list of available command line options.\n",
	            g_get_prgname ());
	return 2;
}

/* The address GIO tries for the system bus, for a message that says where
 * it could not connect. */
inline char *
tool_system_bus_address ()
{
	char *address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
	return address != nullptr ? address : g_strdup ("(no address)");
}
