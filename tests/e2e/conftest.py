import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from qoro_harness import Service, mysql_available  # noqa: E402

ENGINES = ["sqlite", "mariadb"]


@pytest.fixture(scope="module", params=ENGINES)
def service(request):
    if request.param == "mariadb" and not mysql_available():
        pytest.skip("the private MariaDB server is not running")
    svc = Service(request.param).start()
    yield svc
    svc.stop()


@pytest.fixture(scope="module")
def session(service):
    return service.login()
