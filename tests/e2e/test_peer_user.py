"""Only processes of the service's own user may connect: a client of another
uid is closed before it is read, whichever address family carries it; the
rule is "the same uid", not "root"."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

NOBODY = 65534
SERVED = "HTTP/1.1 200 OK"


def refusals(server, uid):
    return [line for line in server.log_text().splitlines() if "refused connection" in line and "uid %d " % uid in line]


def test_clients_of_another_user_are_closed_unread():
    z.need_root()
    # (listening address, address the clients connect to): IPv4, IPv4
    # clients of a dual-stack socket (v4-mapped addresses), IPv6.
    for address, host in (("127.0.0.1", "127.0.0.1"), ("::", "127.0.0.1"), ("::1", "::1")):
        with z.Zandor("--address", address) as s:
            assert z.try_ping(s.port, host) == SERVED, address
            for _ in range(2):
                assert z.as_user(NOBODY, z.try_ping, s.port, host) == "closed", address
            assert z.try_ping(s.port, host) == SERVED, address
            # once per peer user, not once per connection
            assert len(refusals(s, NOBODY)) == 1, (address, s.log_text())
            # the refused calls never ran
            assert s.log_text().count("rpc > ping") == 2, (address, s.log_text())


def test_a_service_of_another_user_serves_that_user_alone():
    z.need_root()
    with z.Zandor(user=NOBODY) as s:
        assert z.as_user(NOBODY, z.try_ping, s.port) == SERVED
        assert z.try_ping(s.port) == "closed"
        assert z.as_user(NOBODY, z.try_ping, s.port) == SERVED
        assert len(refusals(s, os.geteuid())) == 1, s.log_text()
        assert s.log_text().count("rpc > ping") == 2, s.log_text()


if __name__ == "__main__":
    z.run_tests(globals())
