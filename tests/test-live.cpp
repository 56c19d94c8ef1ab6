/* Forwarding of every change while the streamer is present. */

#include "fixture.h"

namespace {

class Live : public PluginTest {
protected:
	/* The host's channels, all 0, on a streamer with as many, pushed. */
	void start_pushed (guint n_channels, const std::vector<std::string> &options = {})
	{
		std::vector<std::string> all { "--channels", std::to_string (n_channels) };
		all.insert (all.end (), options.begin (), options.end ());
		streamer_.start (all);
		make_host (std::vector<int> (n_channels, 0));
		ASSERT_TRUE (init_plugin ());
		ASSERT_TRUE (wait_for_debug (logs::set (static_cast<int> (n_channels))));
		ASSERT_TRUE (wait_for_writes (n_channels));
		streamer_.writes.clear ();
	}

	/* The debug lines logged after the first n. */
	static std::vector<std::string> debug_after (size_t n)
	{
		std::vector<std::string> texts = plugin_log_texts (is_debug);
		texts.erase (texts.begin (), texts.begin () + static_cast<long> (std::min (n, texts.size ())));
		return texts;
	}
};

} /* namespace */

TEST_F (Live, ChangeIsWrittenOnce)
{
	ASSERT_NO_FATAL_FAILURE (start_pushed (3));
	size_t before = plugin_log_texts (is_debug).size ();

	host_channel_set_rotation (channel (1), 90);
	ASSERT_TRUE (wait_for_writes (1));
	EXPECT_EQ (debug_after (before), (std::vector<std::string> { logs::received (), logs::set (2) }));

	/* One write, on that channel's path only. */
	Write last = barrier (0);
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 2, 90, false }, last }));
}

TEST_F (Live, EachChannelToItsOwnPath)
{
	ASSERT_NO_FATAL_FAILURE (start_pushed (2));

	host_channel_set_rotation (channel (0), 90);
	host_channel_set_rotation (channel (1), 180);
	host_channel_set_rotation (channel (0), 270);
	ASSERT_TRUE (wait_for_writes (3));
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 90, false }, { 2, 180, false }, { 1, 270, false } }));
}

TEST_F (Live, FailedWriteThenLaterChanges)
{
	ASSERT_NO_FATAL_FAILURE (start_pushed (2, { "--reject", "2" }));
	size_t warnings = plugin_log_texts (is_warning_or_worse).size ();
	const std::string warning = "GDBus.Error:com.tesk.Streamer.Error.Rejected: "
	                            "Channel 2 does not accept writes.";

	host_channel_set_rotation (channel (1), 90);
	ASSERT_TRUE (wait_for_writes (1));
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse).size (), warnings + 1);
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse).back (), warning);

	/* The lock was released: later changes go on as usual, failing or not. */
	host_channel_set_rotation (channel (0), 45);
	host_channel_set_rotation (channel (1), 180);
	ASSERT_TRUE (wait_for_writes (3));
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 2, 90, true }, { 1, 45, false }, { 2, 180, true } }));
	EXPECT_EQ (count_logs (G_LOG_LEVEL_WARNING, warning), warnings + 2);
}

TEST_F (Live, ChangesFromManyThreads)
{
	constexpr int n_threads = 6;
	constexpr int n_changes = 100;
	ASSERT_NO_FATAL_FAILURE (start_pushed (4));

	change_from_threads (n_threads, n_changes);
	EXPECT_LE (streamer_.writes.size (), static_cast<size_t> (n_threads * n_changes));
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> {});
}

TEST_F (Live, FinalisedChannelReleasesItsSubscription)
{
	/* Whether the path is freed exactly once shows under the leak checkers
	 * (make memcheck, make sanitize-check); here the channel must go away
	 * with the host's last reference and the plug-in must live on. */
	make_host ({ 0, 90 });
	ASSERT_TRUE (init_plugin ());

	GObject *second = G_OBJECT (channel (1));
	g_object_add_weak_pointer (second, reinterpret_cast<gpointer *> (&second));
	host_service_remove_channel (host_, 1);
	EXPECT_EQ (second, nullptr) << "the plug-in holds a reference to the channel";

	streamer_.start ({ "--channels", "2" });
	ASSERT_TRUE (wait_for_writes (1));
	host_channel_set_rotation (channel (0), 180);
	ASSERT_TRUE (wait_for_writes (2));
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 0, false }, { 1, 180, false } }));
}

TEST_F (Live, ChangesDuringAWriteEndWithTheLast)
{
	/* GObject folds a notification of a channel that another thread emits
	 * while this one is in that channel's emission into a restart of it. Two
	 * such changes, each made while the one before is being written, restart
	 * the emission twice: the last value must still reach the streamer. */
	ASSERT_NO_FATAL_FAILURE (start_pushed (1, { "--delay-ms", "100" }));

	struct Change {
		HostChannel *channel;
		size_t after_writes; /* started by the plug-in, before this change */
		int rotation;
		bool in_time;
	};
	Change changes[] = { { channel (0), 2, 2, false }, { channel (0), 3, 3, false } };
	std::vector<GThread *> threads;
	for (Change &change : changes)
		threads.push_back (g_thread_new ("changer", [] (gpointer data) -> gpointer {
			auto c = static_cast<Change *> (data);
			c->in_time = await_log (G_LOG_LEVEL_DEBUG, logs::set (1), c->after_writes);
			host_channel_set_rotation (c->channel, c->rotation);
			return nullptr;
		}, &change));

	host_channel_set_rotation (channel (0), 1);
	for (GThread *thread : threads)
		g_thread_join (thread);
	for (const Change &change : changes)
		EXPECT_TRUE (change.in_time);

	ASSERT_TRUE (wait_for_writes (3));
	Write last = barrier (0);
	EXPECT_EQ (streamer_.writes, (std::vector<Write> { { 1, 1, false }, { 1, 2, false }, { 1, 3, false }, last }));
}
