# The two commands of the README: `make run` and `make test`.
.PHONY: run test deps docker build build-default fuzz clean

deps:
	bash scripts/install-deps.sh

docker: deps
	bash scripts/docker-up.sh

build: deps
	cmake --preset test >/dev/null
	cmake --build --preset test

build-default: deps
	cmake --preset default >/dev/null
	cmake --build --preset default

run: docker
	cmake --preset test >/dev/null
	cmake --build --preset test --target agent
	bash scripts/run-agent.sh

test: docker build
	ctest --preset test

fuzz: deps
	bash scripts/fuzz-terminal.sh
	bash scripts/fuzz-images.sh

.PHONY: bench
bench: build
	/usr/bin/python3 bench/web_upload_bench.py build/test/agent

clean:
	rm -rf build run
