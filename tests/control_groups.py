"""Control groups for tests that run a child under a real limit: a new group
below this process's own, in a hierarchy that carries the controller, which
takes root and a writable controller (cgroup v1, or v2 with the controller
enabled below the process's group)."""

import contextlib
import itertools
import os
import time

import pytest

# A file that every group of a v1 hierarchy with the controller has.
V1_LIMIT_FILES = {"cpu": "cpu.cfs_quota_us", "memory": "memory.limit_in_bytes"}


def own_group_directory(controller):
    """This process's own group in the hierarchy that carries `controller`
    (its v1 hierarchy before v2), as (directory, is_v1) when a group made
    below it gets the controller's limit files; None otherwise."""
    if os.geteuid() != 0:
        return None
    with open("/proc/self/cgroup") as membership:
        lines = [line.rstrip("\n").split(":", 2) for line in membership]
    found = []
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            fields = line.split()
            separator = fields.index("-")
            kind, options = fields[separator + 1], fields[separator + 3].split(",")
            root, mount_point = fields[3], fields[4]
            if kind == "cgroup" and controller in options:
                v1 = True
                groups = [group for _, controllers, group in lines if controller in controllers.split(",")]
            elif kind == "cgroup2":
                v1 = False
                groups = [group for hierarchy, controllers, group in lines if hierarchy == "0" and not controllers]
            else:
                continue
            if not groups or not (groups[0] + "/").startswith(root.rstrip("/") + "/"):
                continue
            directory = mount_point + groups[0][len(root.rstrip("/")):]
            if v1:
                usable = os.path.isfile(os.path.join(directory, V1_LIMIT_FILES[controller]))
            else:
                enabled = os.path.join(directory, "cgroup.subtree_control")
                usable = os.path.isfile(enabled) and controller in open(enabled).read().split()
            if usable and os.access(directory, os.W_OK):
                found.append((not v1, directory, v1))
    return min(found)[1:] if found else None


_group_numbers = itertools.count()


@contextlib.contextmanager
def new_group(controller):
    """A new group below this process's own in the hierarchy of `controller`,
    as (directory, is_v1); skips the test where none can be made, and removes
    the group once its processes have left it."""
    own = own_group_directory(controller)
    if own is None:
        pytest.skip(f"needs root and a {controller} controller that a group can be made for")
    directory = os.path.join(own[0], f"mirask-test-{os.getpid()}-{controller}-{next(_group_numbers)}")
    os.mkdir(directory)
    try:
        yield directory, own[1]
    finally:
        # A process that has just exited may still count as a member a moment.
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(directory)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
