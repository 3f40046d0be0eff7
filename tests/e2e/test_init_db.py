"""qoro-server --init-db on an empty MariaDB or PostgreSQL database: the
schema is created without starting the service, and the service then runs on
it."""

import os
import subprocess

import pytest

from qoro_harness import (BUILD_DIR, Service, create_mysql_database,
                          create_postgresql_database, mysql_available, mysql_section,
                          postgresql_available, postgresql_section, unique_database_name)
from test_event_service import json_ok, read_until, setup_channel


def init_db(service):
    return subprocess.run(
        [str(BUILD_DIR / "qoro-server"), "--root", str(service.root), "--library",
         str(BUILD_DIR / "Qoro.so"), "--init-db"],
        capture_output=True, text=True, timeout=120)


def empty_database(engine):
    """The DataSource lines of a new, empty database of `engine`."""
    database = unique_database_name("qoro_init")
    if engine == "postgresql":
        create_postgresql_database(database, schema=False)
        return postgresql_section(database)
    create_mysql_database(database, schema=False)
    return mysql_section(
        f"{os.environ['QORO_TEST_MYSQL_HOST']}:{os.environ['QORO_TEST_MYSQL_PORT']}", database,
        os.environ["QORO_TEST_MYSQL_USER"], os.environ["QORO_TEST_MYSQL_PASSWORD"])


@pytest.mark.parametrize("engine", ["mariadb", "postgresql"])
def test_init_db_creates_the_schema_of_an_empty_database(engine):
    available = postgresql_available if engine == "postgresql" else mysql_available
    if not available():
        pytest.skip(f"the private {engine} server is not running")
    service = Service(engine, datasource=empty_database(engine))
    try:
        first = init_db(service)
        assert first.returncode == 0, first.stderr
        assert "Qoro: event store schema created" in first.stdout
        second = init_db(service)
        assert second.returncode == 0, second.stderr
        assert "Qoro: event store schema already present" in second.stdout
        log = "".join(p.read_text() for p in (service.root / "Log").glob("Qoro_*.log"))
        assert "Plexa Starting..." not in log

        service.start()
        session = service.login()
        channel, (listener,) = setup_channel(service, session)
        json_ok(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                        "Events": ["after init-db"], "DelayTime": 0})
        messages = read_until(service, session, listener, 1)
        assert [m["Content"] for m in messages] == ["after init-db"]
    finally:
        service.stop()
