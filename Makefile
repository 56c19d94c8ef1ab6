# Entry points for people and CI; meson and ninja do the building.
#   make demo    the plug-in at work, end to end, on a private bus
#   make check   build and run every test

BUILD ?= build
MESON_OPTIONS ?=
ENSURE = build-aux/ensure-packages.sh

PACKAGES = meson ninja-build pkg-config g++ binutils libglib2.0-dev libglib2.0-bin \
	libgtest-dev dbus-daemon

.PHONY: all deps check demo clean

all: $(BUILD)/build.ninja
	meson compile -C $(BUILD)

deps:
	@$(ENSURE) $(PACKAGES)

$(BUILD)/build.ninja:
	@$(ENSURE) $(PACKAGES)
	meson setup $(MESON_OPTIONS) $(BUILD)

check: deps $(BUILD)/build.ninja
	meson test -C $(BUILD) --print-errorlogs

clean:
	rm -rf $(BUILD)

# make bench: the benchmark, built optimised in a folder of its own (assertions
# stay on), run on a private bus; its report goes to docs/benchmarks.md.
BENCH_BUILD ?= build-bench

.PHONY: bench
bench: deps $(BENCH_BUILD)/build.ninja
	meson compile -C $(BENCH_BUILD) rotation-bench rotation-service-plugin-streamer streamer-stub
	$(BENCH_BUILD)/bench/rotation-bench \
		--plugin=$(BENCH_BUILD)/librotation-service-plugin-streamer.so \
		--streamer=$(BENCH_BUILD)/tools/streamer-stub \
		--bus-config=tests/system-bus.conf --output=docs/benchmarks.md

$(BENCH_BUILD)/build.ninja:
	@$(ENSURE) $(PACKAGES)
	meson setup --buildtype=release $(BENCH_BUILD)
