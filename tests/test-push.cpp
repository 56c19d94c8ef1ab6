/* Loading, presence and the full push on every appearance of the streamer. */

#include "fixture.h"

namespace {

class Push : public PluginTest {};

/* The error message GIO gives for this write, from a call of our own. */
std::string
error_of_write (int channel, int rotation)
{
	g_autoptr(GError) error = nullptr;
	g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
	EXPECT_NE (bus, nullptr);
	g_autofree char *path = g_strdup_printf ("/com/tesk/Streamer/Video/Channel/%d", channel);
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
		bus, "com.tesk.Streamer", path, "org.freedesktop.DBus.Properties", "Set",
		g_variant_new ("(ssv)", "com.tesk.Streamer.Video.Channel", "Rotation",
		               g_variant_new_int32 (rotation)),
		nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
	EXPECT_EQ (reply, nullptr) << "the write to channel " << channel << " succeeded";
	return error != nullptr ? error->message : "";
}

} /* namespace */

TEST_F (Push, StreamerAlreadyThere)
{
	streamer_.start ({ "--channels", "3" });
	make_host ({ 0, 90, 180 });

	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_writes (3));

	/* Element 0 is channel 1 on the streamer, while the subscriptions count
	 * from 0; everything is logged at debug level with no log domain. */
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 2, 90, false }, { 3, 180, false } }));
	EXPECT_EQ (plugin_log_texts (is_debug),
	           (std::vector<std::string> { logs::connect (0), logs::connect (1), logs::connect (2),
	                                       logs::watching, logs::up,
	                                       logs::set (1), logs::set (2), logs::set (3) }));
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> {});

	/* The push wrote each channel once and nothing else. */
	Write last = barrier (0);
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 2, 90, false }, { 3, 180, false }, last }));
}

TEST_F (Push, ValuesTravelAsInt32)
{
	/* The streamer takes only an int32 for "Rotation"; any other type would
	 * come back as an error and show as a warning. */
	streamer_.start ({ "--channels", "3" });
	make_host ({ G_MININT32, -1, G_MAXINT32 });

	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_writes (3));
	EXPECT_EQ (streamer_.writes, expected_push ());
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> {});
}

TEST_F (Push, StreamerAbsentThenAppears)
{
	make_host ({ 0, 90 });
	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (logs::gone));

	/* A change while the streamer is absent is noted and dropped. */
	host_channel_set_rotation (channel (1), 270);
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::not_up), 1u);
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::received ()), 0u);

	/* The appearance catches up with the current values. */
	streamer_.start ({ "--channels", "2" });
	ASSERT_TRUE (wait_for_writes (2));
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 2, 270, false } }));
}

TEST_F (Push, StreamerRestarts)
{
	streamer_.start ({ "--channels", "3" });
	make_host ({ 0, 90, 180 });
	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_writes (3));

	host_channel_set_rotation (channel (0), 45);
	ASSERT_TRUE (wait_for_writes (4));
	streamer_.stop ();
	ASSERT_TRUE (wait_for_debug (logs::gone));
	host_channel_set_rotation (channel (2), 315);

	/* Every channel again, with the values of now. */
	streamer_.writes.clear ();
	streamer_.start ({ "--channels", "3" });
	ASSERT_TRUE (wait_for_writes (3));
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 45, false }, { 2, 90, false }, { 3, 315, false } }));
	EXPECT_EQ (count_logs (G_LOG_LEVEL_DEBUG, logs::up), 2u);

	/* And a third time, as often as it comes back. */
	streamer_.stop ();
	ASSERT_TRUE (wait_for_debug (logs::gone, 2));
	streamer_.writes.clear ();
	streamer_.start ({ "--channels", "3" });
	ASSERT_TRUE (wait_for_writes (3));
	EXPECT_EQ (streamer_.writes, expected_push ());
}

TEST_F (Push, EmptyArray)
{
	streamer_.start ();
	make_host ({});

	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (logs::up));
	EXPECT_EQ (plugin_log_texts (is_debug), (std::vector<std::string> { logs::watching, logs::up }));
	EXPECT_TRUE (streamer_.writes.empty ());
}

TEST_F (Push, ArrayGrowsAfterInit)
{
	make_host ({ 0 });
	ASSERT_TRUE (init_plugin ());

	/* The host appends to the array it handed over. */
	g_autoptr(HostChannel) added = host_channel_new (270);
	host_service_add_channel (host_, added);

	streamer_.start ({ "--channels", "2" });
	ASSERT_TRUE (wait_for_writes (2));
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 2, 270, false } }));

	/* The added channel has no subscription: its changes wait for the next
	 * push. */
	host_channel_set_rotation (added, 90);
	Write last = barrier (0);
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 2, 270, false }, last }));
}

TEST_F (Push, StreamerOwnsItsNameBeforeItsChannels)
{
	/* The streamer's side of the contract: its channel objects are there
	 * when it takes its name. This one takes the name and publishes its
	 * channels a second later (longer under a slower runner). */
	make_host ({ 0, 90, 180 });
	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (logs::gone));
	const char *multiplier = g_getenv ("TEST_TIMEOUT_MULTIPLIER");
	guint64 factor = multiplier != nullptr ? g_ascii_strtoull (multiplier, nullptr, 10) : 1;
	std::string late_ms = std::to_string (1000 * MAX (factor, 1));
	streamer_.start ({ "--channels", "3", "--publish-late", late_ms });

	/* The push, made at once, found none of them: one warning each, GIO's
	 * message for a channel that is not there. */
	std::string absent = error_of_write (4, 0);
	const std::string path_of_4 = "/com/tesk/Streamer/Video/Channel/4";
	std::vector<std::string> warnings;
	for (int number = 1; number <= 3; number++) {
		std::string warning = absent;
		size_t at = warning.find (path_of_4);
		ASSERT_NE (at, std::string::npos) << absent;
		warning.replace (at, path_of_4.size (),
		                 "/com/tesk/Streamer/Video/Channel/" + std::to_string (number));
		warnings.push_back (warning + ".");
	}
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), warnings);
	EXPECT_TRUE (streamer_.writes.empty ()) << "the push came after the channels were published";

	/* Nothing retries once they are there: only a change writes, and only
	 * its own channel. */
	Write last = barrier (1);
	EXPECT_EQ (streamer_.writes, std::vector<Write> { last });
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), warnings);
}

struct FailedWriteCase {
	const char *name;
	std::vector<std::string> streamer_options;
	int failing_channel;
	std::vector<Write> writes;
};

class FailedPush : public PluginTest, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P (FailedPush, OthersStillWritten)
{
	const FailedWriteCase &c = GetParam ();
	streamer_.start (c.streamer_options);
	make_host ({ 0, 90, 180 });

	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (logs::set (3)));
	Write last = barrier (0);

	std::vector<Write> writes = c.writes;
	writes.push_back (last);
	EXPECT_EQ (streamer_.writes, writes);

	/* The warning is GIO's message for that very write, and a full stop. */
	std::string message = error_of_write (c.failing_channel, 180);
	ASSERT_FALSE (message.empty ());
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> { message + "." });
}

INSTANTIATE_TEST_SUITE_P (
	, FailedPush,
	::testing::Values (
		/* The streamer publishes fewer channels than the host has. */
		FailedWriteCase { "LacksAChannel", { "--channels", "2" }, 3,
		                  { { 1, 0, false }, { 2, 90, false } } },
		/* A channel in the middle answers with an error. */
		FailedWriteCase { "RejectsAChannel", { "--channels", "3", "--reject", "2" }, 2,
		                  { { 1, 0, false }, { 2, 90, true }, { 3, 180, false } } }),
	CaseName ());
