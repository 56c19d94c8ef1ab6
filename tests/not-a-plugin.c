/* A shared object that loads but lacks the plug-in's entry point. */
int not_a_plugin;
