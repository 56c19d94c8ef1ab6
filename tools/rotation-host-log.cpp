/*
 * rotation-host: what the plug-in and GLib log, printed as the host's lines,
 * or sent to the journal where standard error is the journal's.
 */

#include "command-line.h"
#include "rotation-host.h"

namespace {

const char *
level_name (GLogLevelFlags level)
{
	switch (level & G_LOG_LEVEL_MASK) {
	case G_LOG_LEVEL_ERROR:
		return "error";
	case G_LOG_LEVEL_CRITICAL:
		return "critical";
	case G_LOG_LEVEL_WARNING:
		return "warning";
	case G_LOG_LEVEL_MESSAGE:
		return "message";
	case G_LOG_LEVEL_INFO:
		return "info";
	default:
		return "debug";
	}
}

/* What GLib's default writer leaves out: debug and info lines, unless
 * G_MESSAGES_DEBUG is "all" or names their domain. */
bool
default_would_drop (GLogLevelFlags level, const char *domain)
{
	if (!(level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)))
		return false;
	const char *wanted = g_getenv ("G_MESSAGES_DEBUG");
	if (wanted == nullptr)
		return true;
	if (g_strcmp0 (wanted, "all") == 0)
		return false;
	return domain == nullptr || g_strstr_len (wanted, -1, domain) == nullptr;
}

} /* namespace */

/* The plug-in logs without a domain; everything with one is GLib's or GIO's,
 * in this process, so the host says it. The host sees every record, also
 * those it does not print. */
GLogWriterOutput
write_log (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
	auto host = static_cast<Host *> (user_data);
	const char *domain = nullptr;
	const char *message = "";

	for (gsize i = 0; i < n_fields; i++) {
		if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0)
			domain = static_cast<const char *> (fields[i].value);
		else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0)
			message = static_cast<const char *> (fields[i].value);
	}
	if (domain == nullptr)
		follow_plugin (host, message);
	bool plugin_debug = domain == nullptr && host->debug;
	if (!plugin_debug && default_would_drop (level, domain))
		return G_LOG_WRITER_HANDLED;

	/* Some of the plug-in's texts end in a newline; one event, one line. In
	 * the journal the record keeps its fields: its priority, and no domain
	 * for the plug-in's. */
	g_autofree char *text = g_strchomp (g_strdup (message));
	if (tool_logs_to_journal () && tool_send_to_journal (level, fields, n_fields, text))
		return G_LOG_WRITER_HANDLED;
	if (domain == nullptr)
		g_print ("plugin: %s: %s\n", level_name (level), text);
	else
		g_print ("host: %s: %s: %s\n", level_name (level), domain, text);
	return G_LOG_WRITER_HANDLED;
}
