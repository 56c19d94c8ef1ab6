/* Long runs: restarts and changes from many threads, with no deadlock and no
 * lost final value. */

#include "fixture.h"

namespace {

class Stress : public PluginTest {};

} /* namespace */

TEST_F (Stress, RapidRestarts)
{
	constexpr int n_restarts = 50;
	make_host ({ 0, 90, 180, 270 });
	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_debug (logs::gone));

	/* A steady trickle of changes from another thread, whatever the streamer
	 * is doing; paced so that the absent phases do not flood the log. */
	struct Trickle {
		HostService *host;
		gint stop;
	} trickle { host_, FALSE };
	GThread *changer = g_thread_new ("changer", [] (gpointer data) -> gpointer {
		auto t = static_cast<Trickle *> (data);
		for (int n = 0; !g_atomic_int_get (&t->stop); n++) {
			host_channel_set_rotation (host_service_get_channel (t->host, static_cast<guint> (n) % 4), n);
			g_usleep (500);
		}
		return nullptr;
	}, &trickle);

	for (int restart = 1; restart <= n_restarts; restart++) {
		streamer_.start ({ "--channels", "4" });
		ASSERT_TRUE (wait_for_debug (logs::up, static_cast<size_t> (restart)));
		if (restart < n_restarts) {
			streamer_.stop ();
			ASSERT_TRUE (wait_for_debug (logs::gone, static_cast<size_t> (restart) + 1));
		}
	}
	g_atomic_int_set (&trickle.stop, TRUE);
	g_thread_join (changer);

	/* Writes caught by a stopping streamer may fail; what counts is the end. */
	EXPECT_TRUE (wait_until ([this] { return streamer_matches_host (); },
	                         "the streamer to hold the final values"));
}

TEST_F (Stress, ManyThreadsManyChannels)
{
	constexpr int n_channels = 64;
	streamer_.start ({ "--channels", std::to_string (n_channels) });
	make_host (std::vector<int> (n_channels, 0));
	ASSERT_TRUE (init_plugin ());
	ASSERT_TRUE (wait_for_writes (n_channels));

	change_from_threads (16, 200);
	EXPECT_EQ (plugin_log_texts (is_warning_or_worse), std::vector<std::string> {});
}
