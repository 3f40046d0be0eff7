import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from qoro_harness import Service, mysql_available, postgresql_available  # noqa: E402

ENGINES = ["sqlite", "mariadb"]
# The engines of the event-service suite (test_event_service.py).
EVENT_SERVICE_ENGINES = ENGINES + ["postgresql"]


def engine_service(engine):
    """Yields a started Service on `engine`, skipping when its private
    server is not running, and stops it afterwards."""
    if engine == "mariadb" and not mysql_available():
        pytest.skip("the private MariaDB server is not running")
    if engine == "postgresql" and not postgresql_available():
        pytest.skip("the private PostgreSQL server is not running")
    svc = Service(engine).start()
    yield svc
    svc.stop()


@pytest.fixture(scope="module", params=ENGINES)
def service(request):
    yield from engine_service(request.param)


@pytest.fixture(scope="module")
def session(service):
    return service.login()
