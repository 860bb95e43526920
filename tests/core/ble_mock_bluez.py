#!/usr/bin/python3
"""A small stand-in for BlueZ on the bus named by DBUS_SYSTEM_BUS_ADDRESS.

It owns org.bluez and offers one adapter and two LE peripherals that appear once discovery
starts: a Nordic UART Service device and an FFE0/FFE1 serial bridge. Both echo every write
back as a notification while notifications are on. Connecting adds the GATT objects and then
sets ServicesResolved; disconnecting removes them.

Standard input drives it, one command a line:
  drop <address>         the link to the device is lost
  notify <address> <hex> the device notifies the bytes on its notify characteristic
  power off              the adapter is switched off
Standard output reports "ready" once the name is owned, then one line per write:
  write <address> <uuid> <request|command> <hex>
It exits when standard input closes.
"""
import os
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

BLUEZ = 'org.bluez'
OM = 'org.freedesktop.DBus.ObjectManager'
PROPS = 'org.freedesktop.DBus.Properties'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHAR = 'org.bluez.GattCharacteristic1'
ADAPTER_PATH = '/org/bluez/hci0'

NUS = '6e400001-b5a3-f393-e0a9-e50e24dcca9e'
NUS_RX = '6e400002-b5a3-f393-e0a9-e50e24dcca9e'
NUS_TX = '6e400003-b5a3-f393-e0a9-e50e24dcca9e'
FFE0 = '0000ffe0-0000-1000-8000-00805f9b34fb'
FFE1 = '0000ffe1-0000-1000-8000-00805f9b34fb'
GAP = '00001800-0000-1000-8000-00805f9b34fb'
NAME = '00002a00-0000-1000-8000-00805f9b34fb'

# address, name, rssi, services: (uuid, [(uuid, flags)])
PERIPHERALS = [
    ('F1:00:00:00:00:01', 'uart-sensor', -42, [
        (GAP, [(NAME, ['read'])]),
        (NUS, [(NUS_RX, ['write', 'write-without-response']), (NUS_TX, ['notify'])]),
    ]),
    ('F1:00:00:00:00:02', 'hm-10', -67, [
        (FFE0, [(FFE1, ['read', 'write', 'write-without-response', 'notify'])]),
    ]),
    # Offers nothing to talk to.
    ('F1:00:00:00:00:03', 'beacon', -80, []),
    # Loses the link as soon as a client starts reading its services.
    ('F1:00:00:00:00:04', 'flaky', -90, [
        (NUS, [(NUS_RX, ['write']), (NUS_TX, ['notify'])]),
    ]),
]
VANISHING = 'F1:00:00:00:00:04'


def out(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


class Failed(dbus.DBusException):
    _dbus_error_name = 'org.bluez.Error.Failed'


class NotSupported(dbus.DBusException):
    _dbus_error_name = 'org.bluez.Error.NotSupported'


class NotConnected(dbus.DBusException):
    _dbus_error_name = 'org.bluez.Error.NotConnected'


class Obj(dbus.service.Object):
    """An object with properties per interface, listed by the root ObjectManager."""

    def __init__(self, root, path, props):
        self.root = root
        self.path = path
        self.props = props  # interface -> {name: value}
        dbus.service.Object.__init__(self, root.bus, path)
        root.objects[path] = self
        root.InterfacesAdded(dbus.ObjectPath(path), self.props)

    def remove(self):
        del self.root.objects[self.path]
        self.root.InterfacesRemoved(dbus.ObjectPath(self.path), list(self.props.keys()))
        self.remove_from_connection()

    def set(self, iface, **changed):
        self.props[iface].update(changed)
        self.PropertiesChanged(iface, changed, [])

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        return self.props[iface][name]

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return self.props.get(iface, {})

    @dbus.service.method(PROPS, in_signature='ssv')
    def Set(self, iface, name, value):
        self.set(iface, **{name: value})

    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.objects = {}
        dbus.service.Object.__init__(self, bus, '/')

    @dbus.service.method(OM, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        objects = {dbus.ObjectPath(p): dict(o.props) for p, o in self.objects.items()}
        # The vanishing device drops its link while this answer is on its way.
        for o in list(self.objects.values()):
            if isinstance(o, Device) and o.address == VANISHING and o.gatt:
                o.drop()
        return objects

    @dbus.service.signal(OM, signature='oa{sa{sv}}')
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature='oas')
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(Obj):
    def __init__(self, root):
        Obj.__init__(self, root, ADAPTER_PATH, {ADAPTER: {
            'Address': 'F0:00:00:00:00:00', 'Powered': dbus.Boolean(False),
            'Discovering': dbus.Boolean(False)}})
        self.devices = {}

    @dbus.service.method(ADAPTER, in_signature='a{sv}')
    def SetDiscoveryFilter(self, f):
        pass

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        if not self.props[ADAPTER]['Powered']:
            raise Failed('Not Powered')
        self.set(ADAPTER, Discovering=dbus.Boolean(True))
        for address, name, rssi, services in PERIPHERALS:
            d = self.devices.get(address)
            if d is None:
                self.devices[address] = Device(self.root, address, name, rssi, services)
            else:
                d.set(DEVICE, RSSI=dbus.Int16(rssi))

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        if not self.props[ADAPTER]['Discovering']:
            raise Failed('No discovery started')
        self.set(ADAPTER, Discovering=dbus.Boolean(False))


class Device(Obj):
    def __init__(self, root, address, name, rssi, services):
        path = ADAPTER_PATH + '/dev_' + address.replace(':', '_')
        Obj.__init__(self, root, path, {DEVICE: {
            'Address': address, 'AddressType': 'random', 'Name': name, 'Alias': name,
            'RSSI': dbus.Int16(rssi), 'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'Adapter': dbus.ObjectPath(ADAPTER_PATH)}})
        self.address = address
        self.services = services
        self.gatt = []

    @dbus.service.method(DEVICE)
    def Connect(self):
        if self.props[DEVICE]['Connected']:
            return
        self.set(DEVICE, Connected=dbus.Boolean(True))
        handle = 0x0a
        for suuid, chars in self.services:
            spath = '%s/service%04x' % (self.path, handle)
            self.gatt.append(Obj(self.root, spath, {SERVICE: {
                'UUID': suuid, 'Primary': dbus.Boolean(True),
                'Device': dbus.ObjectPath(self.path)}}))
            for cuuid, flags in chars:
                handle += 2
                self.gatt.append(Characteristic(self, spath, handle, cuuid, flags))
            handle += 4
        GLib.idle_add(self.resolved)

    def resolved(self):
        if self.props[DEVICE]['Connected']:
            self.set(DEVICE, ServicesResolved=dbus.Boolean(True))
        return False

    def drop(self):
        for o in reversed(self.gatt):
            o.remove()
        self.gatt = []
        self.set(DEVICE, ServicesResolved=dbus.Boolean(False))
        self.set(DEVICE, Connected=dbus.Boolean(False))

    @dbus.service.method(DEVICE)
    def Disconnect(self):
        if not self.props[DEVICE]['Connected']:
            raise NotConnected('Not Connected')
        GLib.idle_add(lambda: self.drop() and False)

    def notifier(self):
        for o in self.gatt:
            if isinstance(o, Characteristic) and 'notify' in o.flags:
                return o
        return None


class Characteristic(Obj):
    def __init__(self, device, spath, handle, uuid, flags):
        Obj.__init__(self, device.root, '%s/char%04x' % (spath, handle), {CHAR: {
            'UUID': uuid, 'Service': dbus.ObjectPath(spath),
            'Flags': dbus.Array(flags, signature='s'), 'Notifying': dbus.Boolean(False),
            'Value': dbus.Array([], signature='y')}})
        self.device = device
        self.uuid = uuid
        self.flags = flags

    @dbus.service.method(CHAR, in_signature='aya{sv}')
    def WriteValue(self, value, options):
        kind = str(options.get('type', 'request'))
        wanted = 'write' if kind == 'request' else 'write-without-response'
        if wanted not in self.flags:
            raise NotSupported('Operation is not supported')
        data = bytes(value)
        out('write %s %s %s %s' % (self.device.address, self.uuid, kind, data.hex()))
        n = self.device.notifier()
        if n is not None and n.props[CHAR]['Notifying']:
            GLib.idle_add(lambda: n.notify(data) and False)

    @dbus.service.method(CHAR)
    def StartNotify(self):
        if 'notify' not in self.flags and 'indicate' not in self.flags:
            raise NotSupported('Operation is not supported')
        self.set(CHAR, Notifying=dbus.Boolean(True))

    @dbus.service.method(CHAR)
    def StopNotify(self):
        self.set(CHAR, Notifying=dbus.Boolean(False))

    def notify(self, data):
        self.set(CHAR, Value=dbus.Array(data, signature='y'))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
    root = Root(bus)
    adapter = Adapter(root)
    name = dbus.service.BusName(BLUEZ, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        device = adapter.devices.get(words[1]) if len(words) > 1 else None
        if words == ['power', 'off']:
            adapter.set(ADAPTER, Powered=dbus.Boolean(False), Discovering=dbus.Boolean(False))
        elif words and words[0] == 'drop' and device is not None:
            device.drop()
        elif words and words[0] == 'notify' and device is not None:
            n = device.notifier()
            # A peripheral may keep notifying after the link is gone; BlueZ then has no object.
            if n is not None:
                n.notify(bytes.fromhex(words[2]))
        out('done ' + line.strip())
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    out('ready')
    loop.run()
    del name


if __name__ == '__main__':
    main()
