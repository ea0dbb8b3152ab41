#!/usr/bin/python3
"""List, read, switch and watch the outputs of Tessaray Zirido over D-Bus.

    zirido-dbus-example.py [--system] list
    zirido-dbus-example.py [--system] get OUTPUT
    zirido-dbus-example.py [--system] set OUTPUT INPUT
    zirido-dbus-example.py [--system] watch [COUNT]

Outputs and inputs are numbered from 1. Input 0 means that the router reports no routing for
that output. `watch` prints every change until it has seen COUNT of them (for ever without).

Needs Debian's python3-dbus, and python3-gi for `watch` (the GLib main loop).
"""

import sys

import dbus

SERVICE = "org.tessaray.Zirido"
ROOT = "/org/tessaray/Zirido"
APP = "org.tessaray.Zirido"
OUTPUT = "org.tessaray.Zirido.Output"
PROPERTIES = "org.freedesktop.DBus.Properties"


def properties(bus, path):
    return dbus.Interface(bus.get_object(SERVICE, path), PROPERTIES)


def output_path(n):
    return f"{ROOT}/outputs/{n}"


def list_outputs(bus):
    app = properties(bus, ROOT).GetAll(APP)
    state = "connected" if app["Connected"] else "not connected"
    print(f"{app['NumberOfInputs']} inputs, {app['NumberOfOutputs']} outputs, {state}")
    for path in app["Outputs"]:
        output = properties(bus, path).GetAll(OUTPUT)
        locked = " (locked)" if output["Locked"] else ""
        print(f"output {path.rsplit('/', 1)[1]} \"{output['Name']}\": input {output['Input']}{locked}")


def watch(bus, count):
    from gi.repository import GLib

    loop = GLib.MainLoop()
    seen = 0

    def changed(interface, values, _invalidated, path=None):
        nonlocal seen
        for name, value in values.items():
            if name == "Outputs":
                value = len(value)
            print(f"{path} {name} = {value}", flush=True)
        seen += 1
        if count and seen >= count:
            loop.quit()

    bus.add_signal_receiver(changed, signal_name="PropertiesChanged", dbus_interface=PROPERTIES,
                            bus_name=SERVICE, path_keyword="path")
    print("watching", flush=True)
    loop.run()


def main(argv):
    system = "--system" in argv
    args = [a for a in argv if a != "--system"]
    command = args[0] if args else "list"
    if command == "watch":
        # The signal needs a main loop, and it must be set before the bus is opened.
        from dbus.mainloop.glib import DBusGMainLoop
        DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus() if system else dbus.SessionBus()
    try:
        if command == "list":
            list_outputs(bus)
        elif command == "get" and len(args) == 2:
            print(properties(bus, output_path(int(args[1]))).Get(OUTPUT, "Input"))
        elif command == "set" and len(args) == 3:
            properties(bus, output_path(int(args[1]))).Set(OUTPUT, "Input", dbus.Int32(int(args[2])))
        elif command == "watch":
            watch(bus, int(args[1]) if len(args) > 1 else 0)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except dbus.exceptions.DBusException as error:
        print(f"{error.get_dbus_name()}: {error.get_dbus_message()}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
