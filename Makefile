# Front door: the build itself is CMake's.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo clean-demo bench clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	bash scripts/demo.sh $(BUILD)

# The demo's frames and outputs (demo/, about 0.6 GB).
clean-demo:
	rm -rf demo

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
