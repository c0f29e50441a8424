# Front door: every target installs what is missing, configures and builds as needed.
#   make run [ARGS=...]   the four cases against the freshly built tavik
#   make test             the whole suite through CTest
#   make build            build only

BUILD := build

.PHONY: deps configure build run test clean

deps:
	@scripts/install-deps core

configure: deps
	@test -f $(BUILD)/build.ninja || cmake --preset default

build: configure
	@cmake --build --preset default

run: build
	@TAVIK_BIN=$(CURDIR)/$(BUILD)/bin/tavik $(BUILD)/bin/auto_pick_integration $(ARGS)

test: build
	@ctest --preset default

clean:
	rm -rf $(BUILD)
