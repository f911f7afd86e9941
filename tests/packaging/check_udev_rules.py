#!/usr/bin/python3
"""Checks the shipped udev rules: udevadm verify where the machine's udev has
it, then a parse of every rule and a small evaluation against the devices a
unit in recovery mode presents (and near misses that must stay untouched).

Usage: check_udev_rules.py RULES_FILE
"""
import fnmatch
import os
import re
import shutil
import subprocess
import sys

MATCH_OPS = {"==", "!="}
ASSIGN_OPS = {"=", "+=", "-=", ":="}
MATCH_KEYS = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "KERNELS", "DRIVER", "DRIVERS", "ENV", "ATTR", "ATTRS"}
ASSIGN_KEYS = {"ENV", "TAG", "MODE", "GROUP", "OWNER", "SYMLINK", "RUN"}
TOKEN = re.compile(r'\s*(?P<key>[A-Z_]+)(?:\{(?P<attr>[^}]+)\})?\s*(?P<op>==|!=|\+=|-=|:=|=)\s*"(?P<value>[^"]*)"\s*')


def parse_rules(text):
    """Returns a list of (line number, [(key, attr, op, value), ...])."""
    rules = []
    pending, first = "", 0
    for number, line in enumerate(text.splitlines(), 1):
        if not pending:
            first = number
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        line, pending = pending + line, ""
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        tokens, pos = [], 0
        while pos < len(line):
            m = TOKEN.match(line, pos)
            if not m:
                raise ValueError(f"line {first}: cannot parse at column {pos + 1}: {line[pos:]!r}")
            key, op = m["key"], m["op"]
            if op in MATCH_OPS and key not in MATCH_KEYS:
                raise ValueError(f"line {first}: {key} is not a match key this check knows")
            if op in ASSIGN_OPS and key not in ASSIGN_KEYS:
                raise ValueError(f"line {first}: {key} is not an assignment this check knows")
            if key in ("ENV", "ATTR", "ATTRS") and not m["attr"]:
                raise ValueError(f"line {first}: {key} needs {{name}}")
            tokens.append((key, m["attr"], op, m["value"]))
            pos = m.end()
            if pos < len(line):
                if line[pos] != ",":
                    raise ValueError(f"line {first}: expected ',' at column {pos + 1}")
                pos += 1
        if not any(op in ASSIGN_OPS for _, _, op, _ in tokens):
            raise ValueError(f"line {first}: a rule without an assignment does nothing")
        rules.append((first, tokens))
    return rules


def glob_match(pattern, value):
    return any(fnmatch.fnmatchcase(value or "", alternative) for alternative in pattern.split("|"))


def evaluate(rules, chain, action="add"):
    """chain: the device first, then its parents, each a dict with subsystem,
    devtype, kernel and attrs. Returns (env, tags, other assignments)."""
    device = chain[0]
    env = {"DEVTYPE": device.get("devtype", "")}
    tags, other = set(), []
    for _, tokens in rules:
        matched = True
        # ATTRS/SUBSYSTEMS/KERNELS/DRIVERS must all hold on one device of the chain.
        parent_tests = []
        for key, attr, op, value in tokens:
            if op not in MATCH_OPS:
                continue
            if key in ("ATTRS", "SUBSYSTEMS", "KERNELS", "DRIVERS"):
                parent_tests.append((key, attr, op, value))
                continue
            actual = {
                "ACTION": action,
                "SUBSYSTEM": device["subsystem"],
                "KERNEL": device.get("kernel", ""),
                "DRIVER": device.get("driver", ""),
                "ENV": env.get(attr, ""),
                "ATTR": device["attrs"].get(attr),
            }[key]
            ok = actual is not None and glob_match(value, actual)
            if ok != (op == "=="):
                matched = False
        if matched and parent_tests:
            def holds(node):
                for key, attr, op, value in parent_tests:
                    actual = {"ATTRS": node["attrs"].get(attr), "SUBSYSTEMS": node["subsystem"],
                              "KERNELS": node.get("kernel", ""), "DRIVERS": node.get("driver", "")}[key]
                    ok = actual is not None and glob_match(value, actual)
                    if ok != (op == "=="):
                        return False
                return True
            matched = any(holds(node) for node in chain)
        if not matched:
            continue
        for key, attr, op, value in tokens:
            if op in MATCH_OPS:
                continue
            if key == "ENV":
                env[attr] = value
            elif key == "TAG":
                if op == "-=":
                    tags.discard(value)
                elif op in ("=", ":="):
                    tags = {value}
                else:
                    tags.add(value)
            else:
                other.append((key, op, value))
    return env, tags, other


def usb_device(vendor, product):
    return {"subsystem": "usb", "devtype": "usb_device", "kernel": "1-1",
            "attrs": {"idVendor": vendor, "idProduct": product}}


def usb_interface():
    return {"subsystem": "usb", "devtype": "usb_interface", "kernel": "1-1:1.0", "driver": "cdc_acm",
            "attrs": {"bInterfaceClass": "02"}}


def tty_of(vendor, product):
    tty = {"subsystem": "tty", "kernel": "ttyACM0", "attrs": {"dev": "166:0"}}
    return [tty, usb_interface(), usb_device(vendor, product)]


# (what, device chain, ModemManager must ignore it, the console user may open it)
CASES = [
    ("SAM-BA monitor serial port", tty_of("03eb", "6124"), True, True),
    ("SAM-BA monitor USB device", [usb_device("03eb", "6124")], True, True),
    ("AM62 DFU USB device", [usb_device("0451", "6165")], False, True),
    ("other Atmel serial port", tty_of("03eb", "6125"), False, False),
    ("other vendor with the SAM-BA product id", tty_of("1d6b", "6124"), False, False),
    ("other TI USB device", [usb_device("0451", "6166")], False, False),
    ("AM62 id on an interface, not the device", [usb_interface(), usb_device("0451", "6165")], False, False),
]


def main():
    path = sys.argv[1]
    failures = []

    name = os.path.basename(path)
    number = re.match(r"(\d+)-.*\.rules$", name)
    # 71-seat.rules turns the uaccess tag into a seat device and 73-seat-late.rules
    # grants the access; a file sorted after 71 sets the tag too late.
    if not number or int(number.group(1)) >= 71:
        failures.append(f"{name}: the file must be named NN-*.rules with NN below 71 for uaccess to work")

    udevadm = shutil.which("udevadm")
    verify = udevadm and subprocess.run([udevadm, "verify", "--help"], capture_output=True).returncode == 0
    if verify:
        run = subprocess.run([udevadm, "verify", "--resolve-names=never", path], capture_output=True, text=True)
        if run.returncode != 0:
            failures.append("udevadm verify: " + (run.stdout + run.stderr).strip())
        else:
            print("udevadm verify: OK")
    else:
        print("udevadm verify is not available here; parsing the rules instead")

    try:
        with open(path, encoding="utf-8") as f:
            rules = parse_rules(f.read())
    except ValueError as error:
        print(f"FAIL: {path}: {error}")
        return 1

    for number, tokens in rules:
        for key, _, op, value in tokens:
            # Access goes to the console user through uaccess, never to everybody.
            if key == "MODE" and value and int(value, 8) & 0o006:
                failures.append(f"line {number}: MODE={value} opens the device to every user")

    for what, chain, mm_ignore, uaccess in CASES:
        env, tags, _ = evaluate(rules, chain)
        if (env.get("ID_MM_DEVICE_IGNORE") == "1") != mm_ignore:
            failures.append(f"{what}: ID_MM_DEVICE_IGNORE is {env.get('ID_MM_DEVICE_IGNORE')!r}, "
                            f"expected {'1' if mm_ignore else 'unset'}")
        if ("uaccess" in tags) != uaccess:
            failures.append(f"{what}: uaccess tag {'missing' if uaccess else 'set'}")

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"OK: {len(rules)} rules, {len(CASES)} devices checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
