'''A fake NetworkManager for tests and the development server.

A python-dbusmock template that models the part of NetworkManager's D-Bus API
the gateway uses, with the behaviour that matters to it:

- devices eth0 (wired) and wlan0 (wireless), with active connections, device
  states, an IPv4 configuration per active connection (the profile's static
  address, a simulated DHCP lease, or 10.42.0.1/24 when shared);
- stored profiles under /org/freedesktop/NetworkManager/Settings whose
  GetSettings hides secrets (psk, WEP keys, passwords) and whose GetSecrets
  hands them out, as the real daemon does; Update replaces the whole profile;
  AddConnection and Update check the few properties the real daemon refuses;
- access points on wlan0, RequestScan (refused when repeated within 10 s, with
  the real daemon's message) and GetAllAccessPoints;
- checkpoints: CheckpointCreate, CheckpointRollback, CheckpointDestroy and the
  Checkpoints property. A rollback restores each device's profile and
  activation at checkpoint time and, with flag 0x2, deletes profiles added
  after the checkpoint.

Control methods (interface org.freedesktop.DBus.Mock on /org/freedesktop):
AddProfile, AddAccessPoint, SetDhcpLease, FailMethod, ClearFailures.
Every object also records its calls (GetMethodCalls of dbusmock).

Start it with start.sh, which gives it a private system bus.
'''

import ipaddress
import time
import uuid as uuidlib

import dbus

from dbusmock import MOCK_IFACE
import dbusmock

BUS_NAME = 'org.freedesktop.NetworkManager'
MAIN_OBJ = '/org/freedesktop'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

NM = 'org.freedesktop.NetworkManager'
MANAGER_OBJ = '/org/freedesktop/NetworkManager'
SETTINGS_OBJ = '/org/freedesktop/NetworkManager/Settings'
SETTINGS_IFACE = NM + '.Settings'
CONN_IFACE = NM + '.Settings.Connection'
DEVICE_IFACE = NM + '.Device'
WIRED_IFACE = NM + '.Device.Wired'
WIRELESS_IFACE = NM + '.Device.Wireless'
AP_IFACE = NM + '.AccessPoint'
ACTIVE_IFACE = NM + '.Connection.Active'
IP4_IFACE = NM + '.IP4Config'
CHECKPOINT_IFACE = NM + '.Checkpoint'

DEVICE_ACTIVATED = 100
DEVICE_DISCONNECTED = 30
ACTIVE_ACTIVATED = 2

CHECKPOINT_DESTROY_ALL = 0x1
CHECKPOINT_DELETE_NEW_CONNECTIONS = 0x2

SECRET_KEYS = {
    '802-11-wireless-security': {'psk', 'wep-key0', 'wep-key1', 'wep-key2', 'wep-key3', 'leap-password'},
    '802-1x': {'password', 'private-key-password', 'phase2-private-key-password', 'pin'},
}

DEVICE_TYPE_FOR = {'802-3-ethernet': 'eth0', '802-11-wireless': 'wlan0'}

# Process-wide model of the fake daemon.
STATE = {
    'mock': None,
    'profiles': {},        # path -> settings {section: {key: dbus value}}
    'next_profile': 1,
    'next_active': 1,
    'next_ip4': 1,
    'next_ap': 1,
    'next_checkpoint': 1,
    'checkpoints': {},     # path -> {'devices': {dev path: saved}, 'profiles': set, 'flags': u}
    'leases': {'eth0': ('192.168.1.57', 24, '192.168.1.1'),
               'wlan0': ('192.168.50.23', 24, '192.168.50.1')},
    'failures': {},        # method name -> (error name, message)
    'last_scan': 0.0,
}


def _dev_path(iface):
    return MANAGER_OBJ + '/Devices/' + iface


def _obj(path):
    return dbusmock.get_object(path)


def _check_failure(method):
    failure = STATE['failures'].get(method)
    if failure:
        raise dbus.exceptions.DBusException(failure[1], name=failure[0])


def _error(name, message):
    return dbus.exceptions.DBusException(message, name=NM + '.' + name)


def _copy_settings(settings):
    return {str(section): {str(k): v for k, v in values.items()} for section, values in settings.items()}


def _settings_out(settings):
    out = dbus.Dictionary({}, signature='sa{sv}')
    for section, values in settings.items():
        out[section] = dbus.Dictionary({k: v for k, v in values.items()}, signature='sv')
    return out


def _without_secrets(settings):
    out = {}
    for section, values in settings.items():
        hidden = SECRET_KEYS.get(section, set())
        out[section] = {k: v for k, v in values.items() if k not in hidden}
    return out


def _text(value):
    return str(value) if value is not None else ''


def _ssid_bytes(settings):
    return bytes(int(b) for b in settings.get('802-11-wireless', {}).get('ssid', []))


def _validate(settings):
    '''The checks of the real daemon that the gateway can run into.'''
    conn = settings.get('connection')
    if conn is None:
        raise _error('Settings.Connection.MissingSetting', 'connection: setting not found')
    for key in ('id', 'uuid', 'type'):
        if not _text(conn.get(key)):
            raise _error('Settings.Connection.InvalidProperty', f'connection.{key}: property is missing')
    try:
        uuidlib.UUID(str(conn['uuid']))
    except ValueError:
        raise _error('Settings.Connection.InvalidProperty', 'connection.uuid: property is invalid') from None
    if conn['type'] == '802-11-wireless':
        ssid = _ssid_bytes(settings)
        if not ssid or len(ssid) > 32:
            raise _error('Settings.Connection.InvalidProperty', '802-11-wireless.ssid: property is invalid')
        security = settings.get('802-11-wireless-security')
        if security is not None:
            key_mgmt = _text(security.get('key-mgmt'))
            if key_mgmt not in ('none', 'ieee8021x', 'wpa-psk', 'sae', 'owe', 'wpa-eap'):
                raise _error('Settings.Connection.InvalidProperty',
                             '802-11-wireless-security.key-mgmt: property is invalid')
            if key_mgmt == 'wpa-psk':
                psk = _text(security.get('psk'))
                hex64 = len(psk) == 64 and all(c in '0123456789abcdefABCDEF' for c in psk)
                if not (8 <= len(psk) <= 63 or hex64):
                    raise _error('Settings.Connection.InvalidProperty',
                                 '802-11-wireless-security.psk: property is invalid')
    ipv4 = settings.get('ipv4', {})
    for entry in ipv4.get('address-data', []):
        try:
            ipaddress.IPv4Address(_text(entry.get('address')))
        except ValueError:
            raise _error('Settings.Connection.InvalidProperty', 'ipv4.address-data: invalid IPv4 address') from None
        if int(entry.get('prefix', 0)) > 32:
            raise _error('Settings.Connection.InvalidProperty', 'ipv4.address-data: invalid prefix')
    if _text(ipv4.get('gateway')):
        try:
            ipaddress.IPv4Address(_text(ipv4.get('gateway')))
        except ValueError:
            raise _error('Settings.Connection.InvalidProperty', 'ipv4.gateway: gateway is invalid') from None
    if _text(ipv4.get('method')) == 'manual' and not ipv4.get('address-data') and not ipv4.get('addresses'):
        raise _error('Settings.Connection.InvalidProperty',
                     "ipv4.addresses: this property cannot be empty for 'method=manual'")


def _refresh_available():
    for iface in ('eth0', 'wlan0'):
        dev = _obj(_dev_path(iface))
        available = [dbus.ObjectPath(p) for p, s in sorted(STATE['profiles'].items(), key=lambda i: _profile_no(i[0]))
                     if DEVICE_TYPE_FOR.get(_text(s.get('connection', {}).get('type'))) == iface]
        dev.props[DEVICE_IFACE]['AvailableConnections'] = dbus.Array(available, signature='o')


def _profile_no(path):
    return int(path.rsplit('/', 1)[1])


def _store_profile(settings, path=None):
    mock = STATE['mock']
    _normalize(settings)
    if path is None:
        path = f"{SETTINGS_OBJ}/{STATE['next_profile']}"
        STATE['next_profile'] += 1
    STATE['profiles'][path] = _copy_settings(settings)
    if path not in dbusmock.get_objects():
        mock.AddObject(path, CONN_IFACE, {'Unsaved': False, 'Flags': dbus.UInt32(0), 'Filename': ''}, [
            ('GetSettings', '', 'a{sa{sv}}', lambda self: _conn_get_settings(self.path)),
            ('GetSecrets', 's', 'a{sa{sv}}', lambda self, s: _conn_get_secrets(self.path, s)),
            ('Update', 'a{sa{sv}}', '', lambda self, s: _conn_update(self.path, s)),
            ('Delete', '', '', lambda self: _conn_delete(self.path)),
        ])
    _sync_connections()
    return path


def _sync_connections():
    settings = _obj(SETTINGS_OBJ)
    paths = sorted(STATE['profiles'], key=_profile_no)
    settings.props[SETTINGS_IFACE]['Connections'] = dbus.Array([dbus.ObjectPath(p) for p in paths], signature='o')
    _refresh_available()


def _remove_profile(path):
    for iface in ('eth0', 'wlan0'):
        active = _active_of(iface)
        if active and _obj(active).props[ACTIVE_IFACE]['Connection'] == path:
            _deactivate_device(iface)
    del STATE['profiles'][path]
    STATE['mock'].RemoveObject(path)
    _sync_connections()


def _conn_get_settings(path):
    _check_failure('GetSettings')
    return _settings_out(_without_secrets(STATE['profiles'][path]))


def _conn_get_secrets(path, setting):
    _check_failure('GetSecrets')
    settings = STATE['profiles'][path]
    if setting not in settings:
        raise _error('Settings.Connection.InvalidSetting', f"Connection didn't have requested setting '{setting}'.")
    secrets = {k: v for k, v in settings[setting].items() if k in SECRET_KEYS.get(setting, set())}
    if not secrets:
        # With nothing stored the real daemon asks the secret agents, and a
        # headless gateway has none.
        raise dbus.exceptions.DBusException('No agents were available for this request.',
                                            name=NM + '.AgentManager.NoSecrets')
    return _settings_out({setting: secrets})


def _normalize(settings):
    '''Keeps "dns" and its newer form "dns-data" in step; "dns-data" wins when both are given.'''
    ipv4 = settings.get('ipv4')
    if ipv4 is None:
        return
    if 'dns-data' in ipv4:
        servers = [ipaddress.IPv4Address(str(a)) for a in ipv4['dns-data']]
        ipv4['dns'] = dbus.Array([dbus.UInt32(int.from_bytes(a.packed, 'little')) for a in servers], signature='u')
        ipv4['dns-data'] = dbus.Array([dbus.String(str(a)) for a in servers], signature='s')
    elif 'dns' in ipv4:
        ipv4['dns-data'] = dbus.Array([dbus.String(str(ipaddress.IPv4Address(int(v).to_bytes(4, 'little'))))
                                       for v in ipv4['dns']], signature='s')


def _conn_update(path, settings):
    _check_failure('Update')
    settings = _copy_settings(settings)
    _validate(settings)
    _normalize(settings)
    STATE['profiles'][path] = settings
    _sync_connections()


def _conn_delete(path):
    _check_failure('Delete')
    _remove_profile(path)


# --- devices, activation ---------------------------------------------------

def _active_of(iface):
    path = str(_obj(_dev_path(iface)).props[DEVICE_IFACE]['ActiveConnection'])
    return None if path == '/' else path


def _ip4_object(address, prefix, gateway):
    path = f"{MANAGER_OBJ}/IP4Config/{STATE['next_ip4']}"
    STATE['next_ip4'] += 1
    data = dbus.Array([], signature='a{sv}')
    if address:
        data.append(dbus.Dictionary({'address': dbus.String(address), 'prefix': dbus.UInt32(prefix)}, signature='sv'))
    STATE['mock'].AddObject(path, IP4_IFACE, {
        'AddressData': data,
        'Gateway': dbus.String(gateway),
        'NameserverData': dbus.Array([], signature='a{sv}'),
    }, [])
    return path


def _deactivate_device(iface):
    dev = _obj(_dev_path(iface))
    active = _active_of(iface)
    props = dev.props[DEVICE_IFACE]
    ip4 = str(props['Ip4Config'])
    props['ActiveConnection'] = dbus.ObjectPath('/')
    props['Ip4Config'] = dbus.ObjectPath('/')
    props['State'] = dbus.UInt32(DEVICE_DISCONNECTED)
    if iface == 'wlan0':
        dev.props[WIRELESS_IFACE]['ActiveAccessPoint'] = dbus.ObjectPath('/')
    if ip4 != '/':
        STATE['mock'].RemoveObject(ip4)
    if active:
        STATE['mock'].RemoveObject(active)
        manager = _obj(MANAGER_OBJ)
        manager.props[NM]['ActiveConnections'] = dbus.Array(
            [p for p in manager.props[NM]['ActiveConnections'] if str(p) != active], signature='o')


def _activate(profile, iface):
    settings = STATE['profiles'][profile]
    conn = settings['connection']
    if DEVICE_TYPE_FOR.get(_text(conn.get('type'))) != iface:
        raise _error('UnknownConnection', f"Connection '{_text(conn.get('id'))}' is not available on device {iface}")
    _deactivate_device(iface)
    path = f"{MANAGER_OBJ}/ActiveConnection/{STATE['next_active']}"
    STATE['next_active'] += 1
    STATE['mock'].AddObject(path, ACTIVE_IFACE, {
        'Connection': dbus.ObjectPath(profile),
        'Devices': dbus.Array([dbus.ObjectPath(_dev_path(iface))], signature='o'),
        'Id': dbus.String(_text(conn.get('id'))),
        'Uuid': dbus.String(_text(conn.get('uuid'))),
        'Type': dbus.String(_text(conn.get('type'))),
        'State': dbus.UInt32(ACTIVE_ACTIVATED),
        'SpecificObject': dbus.ObjectPath('/'),
        'Default': False,
        'Vpn': False,
    }, [])
    ipv4 = settings.get('ipv4', {})
    method = _text(ipv4.get('method'))
    if method == 'manual':
        first = (ipv4.get('address-data') or [{}])[0]
        ip4 = _ip4_object(_text(first.get('address')), int(first.get('prefix', 0)), _text(ipv4.get('gateway')))
    elif method == 'shared':
        ip4 = _ip4_object('10.42.0.1', 24, '')
    elif method in ('auto', ''):
        ip4 = _ip4_object(*STATE['leases'][iface])
    else:
        ip4 = '/'
    dev = _obj(_dev_path(iface))
    dev.props[DEVICE_IFACE]['ActiveConnection'] = dbus.ObjectPath(path)
    dev.props[DEVICE_IFACE]['Ip4Config'] = dbus.ObjectPath(ip4)
    dev.props[DEVICE_IFACE]['State'] = dbus.UInt32(DEVICE_ACTIVATED)
    if iface == 'wlan0':
        wireless = settings.get('802-11-wireless', {})
        ap = '/'
        if _text(wireless.get('mode')) in ('', 'infrastructure'):
            ssid = _ssid_bytes(settings)
            for candidate in dev.props[WIRELESS_IFACE]['AccessPoints']:
                if bytes(int(b) for b in _obj(candidate).props[AP_IFACE]['Ssid']) == ssid:
                    ap = str(candidate)
                    break
        dev.props[WIRELESS_IFACE]['ActiveAccessPoint'] = dbus.ObjectPath(ap)
    manager = _obj(MANAGER_OBJ)
    manager.props[NM]['ActiveConnections'] = dbus.Array(
        list(manager.props[NM]['ActiveConnections']) + [dbus.ObjectPath(path)], signature='o')
    return path


def _iface_of_device(device_path):
    for iface in ('eth0', 'wlan0'):
        if str(device_path) == _dev_path(iface):
            return iface
    raise _error('UnknownDevice', f'No device found for the requested path {device_path}')


def _manager_activate(_self, profile, device, _specific):
    _check_failure('ActivateConnection')
    profile = str(profile)
    if profile not in STATE['profiles']:
        raise _error('UnknownConnection', f'Connection {profile} does not exist')
    if str(device) == '/':
        iface = DEVICE_TYPE_FOR.get(_text(STATE['profiles'][profile]['connection'].get('type')))
    else:
        iface = _iface_of_device(device)
    return dbus.ObjectPath(_activate(profile, iface))


def _manager_deactivate(_self, active):
    _check_failure('DeactivateConnection')
    for iface in ('eth0', 'wlan0'):
        if _active_of(iface) == str(active):
            _deactivate_device(iface)
            return
    raise _error('ConnectionNotActive', 'The connection was not active.')


def _manager_device_by_iface(_self, iface):
    _check_failure('GetDeviceByIpIface')
    if iface not in ('eth0', 'wlan0'):
        raise _error('UnknownDevice', 'No device found for the requested iface.')
    return dbus.ObjectPath(_dev_path(iface))


def _device_disconnect(iface):
    _check_failure('Disconnect')
    if _active_of(iface) is None:
        raise dbus.exceptions.DBusException('This device is not active', name=DEVICE_IFACE + '.NotActive')
    _deactivate_device(iface)


# --- Wi-Fi scanning ----------------------------------------------------------

def _request_scan(_options):
    _check_failure('RequestScan')
    now = time.monotonic()
    if now - STATE['last_scan'] < 10:
        raise dbus.exceptions.DBusException('Scanning not allowed immediately following previous scan',
                                            name=DEVICE_IFACE + '.NotAllowed')
    STATE['last_scan'] = now
    _obj(_dev_path('wlan0')).props[WIRELESS_IFACE]['LastScan'] = dbus.Int64(int(now * 1000))


def _all_access_points():
    _check_failure('GetAllAccessPoints')
    return dbus.Array(_obj(_dev_path('wlan0')).props[WIRELESS_IFACE]['AccessPoints'], signature='o')


def _add_access_point(ssid, strength, wpa_flags, rsn_flags):
    path = f"{MANAGER_OBJ}/AccessPoint/{STATE['next_ap']}"
    STATE['next_ap'] += 1
    STATE['mock'].AddObject(path, AP_IFACE, {
        'Ssid': dbus.ByteArray(ssid.encode()) if isinstance(ssid, str) else dbus.ByteArray(ssid),
        'Strength': dbus.Byte(strength),
        'WpaFlags': dbus.UInt32(wpa_flags),
        'RsnFlags': dbus.UInt32(rsn_flags),
        'Flags': dbus.UInt32(1 if (wpa_flags or rsn_flags) else 0),
        'Frequency': dbus.UInt32(2412),
        'Mode': dbus.UInt32(2),
        'HwAddress': dbus.String('00:11:22:33:44:%02X' % (STATE['next_ap'] & 0xff)),
    }, [])
    # The access point's properties carry the signature 'ay'.
    _obj(path).props[AP_IFACE]['Ssid'] = dbus.Array([dbus.Byte(b) for b in ssid.encode()], signature='y')
    dev = _obj(_dev_path('wlan0'))
    dev.props[WIRELESS_IFACE]['AccessPoints'] = dbus.Array(
        list(dev.props[WIRELESS_IFACE]['AccessPoints']) + [dbus.ObjectPath(path)], signature='o')
    return path


# --- checkpoints ---------------------------------------------------------------

def _sync_checkpoints():
    manager = _obj(MANAGER_OBJ)
    manager.props[NM]['Checkpoints'] = dbus.Array(
        [dbus.ObjectPath(p) for p in sorted(STATE['checkpoints'], key=_profile_no)], signature='o')


def _checkpoint_create(_self, devices, rollback_timeout, flags):
    _check_failure('CheckpointCreate')
    ifaces = [_iface_of_device(d) for d in devices] or ['eth0', 'wlan0']
    if flags & CHECKPOINT_DESTROY_ALL:
        for path in list(STATE['checkpoints']):
            _destroy_checkpoint(path)
    else:
        for path, checkpoint in STATE['checkpoints'].items():
            for iface in ifaces:
                if iface in checkpoint['devices']:
                    raise _error('InvalidArguments', f"a checkpoint for device '{iface}' already exists")
    saved = {}
    for iface in ifaces:
        active = _active_of(iface)
        if active:
            profile = str(_obj(active).props[ACTIVE_IFACE]['Connection'])
            saved[iface] = (profile, _copy_settings(STATE['profiles'][profile]))
        else:
            saved[iface] = None
    path = f"{MANAGER_OBJ}/Checkpoint/{STATE['next_checkpoint']}"
    STATE['next_checkpoint'] += 1
    STATE['checkpoints'][path] = {'devices': saved, 'profiles': set(STATE['profiles']), 'flags': int(flags)}
    STATE['mock'].AddObject(path, CHECKPOINT_IFACE, {
        'Devices': dbus.Array([dbus.ObjectPath(_dev_path(i)) for i in ifaces], signature='o'),
        'Created': dbus.Int64(int(time.monotonic() * 1000)),
        'RollbackTimeout': dbus.UInt32(rollback_timeout),
    }, [])
    _sync_checkpoints()
    return dbus.ObjectPath(path)


def _destroy_checkpoint(path):
    del STATE['checkpoints'][path]
    STATE['mock'].RemoveObject(path)
    _sync_checkpoints()


def _checkpoint_destroy(_self, path):
    _check_failure('CheckpointDestroy')
    path = str(path)
    if path == '/':
        for p in list(STATE['checkpoints']):
            _destroy_checkpoint(p)
        return
    if path not in STATE['checkpoints']:
        raise _error('InvalidArguments', f'checkpoint {path} does not exist')
    _destroy_checkpoint(path)


def _checkpoint_rollback(_self, path):
    _check_failure('CheckpointRollback')
    path = str(path)
    checkpoint = STATE['checkpoints'].get(path)
    if checkpoint is None:
        raise _error('InvalidArguments', f'checkpoint {path} does not exist')
    result = dbus.Dictionary({}, signature='su')
    for iface, saved in checkpoint['devices'].items():
        if saved is None:
            _deactivate_device(iface)
        else:
            profile, settings = saved
            _store_profile(settings, profile)
            _activate(profile, iface)
        result[_dev_path(iface)] = dbus.UInt32(0)
    if checkpoint['flags'] & CHECKPOINT_DELETE_NEW_CONNECTIONS:
        for profile in list(STATE['profiles']):
            if profile not in checkpoint['profiles']:
                _remove_profile(profile)
    _destroy_checkpoint(path)
    return result


# --- settings object -------------------------------------------------------------

def _settings_add(_self, settings):
    _check_failure('AddConnection')
    settings = _copy_settings(settings)
    _validate(settings)
    _normalize(settings)
    return dbus.ObjectPath(_store_profile(settings))


def _settings_list(_self):
    _check_failure('ListConnections')
    return _obj(SETTINGS_OBJ).props[SETTINGS_IFACE]['Connections']


def _add_device(mock, iface, wireless):
    path = _dev_path(iface)
    mock.AddObject(path, DEVICE_IFACE, {
        'Interface': iface,
        'IpInterface': iface,
        'DeviceType': dbus.UInt32(2 if wireless else 1),
        'State': dbus.UInt32(DEVICE_DISCONNECTED),
        'ActiveConnection': dbus.ObjectPath('/'),
        'Ip4Config': dbus.ObjectPath('/'),
        'AvailableConnections': dbus.Array([], signature='o'),
        'Managed': True,
        'Driver': 'fake',
    }, [('Disconnect', '', '', lambda self: _device_disconnect(iface))])
    dev = _obj(path)
    if wireless:
        dev.AddProperties(WIRELESS_IFACE, {
            'AccessPoints': dbus.Array([], signature='o'),
            'ActiveAccessPoint': dbus.ObjectPath('/'),
            'LastScan': dbus.Int64(-1),
            'Mode': dbus.UInt32(2),
            'HwAddress': '02:00:00:00:00:02',
        })
        dev.AddMethods(WIRELESS_IFACE, [
            ('RequestScan', 'a{sv}', '', lambda self, options: _request_scan(options)),
            ('GetAllAccessPoints', '', 'ao', lambda self: _all_access_points()),
            ('GetAccessPoints', '', 'ao', lambda self: _all_access_points()),
        ])
    else:
        dev.AddProperties(WIRED_IFACE, {'Carrier': True, 'HwAddress': '02:00:00:00:00:01', 'Speed': dbus.UInt32(1000)})
    mock.object_manager_emit_added(path)


def load(mock, parameters):
    STATE['mock'] = mock
    mock.AddObject(MANAGER_OBJ, NM, {
        'Devices': dbus.Array([dbus.ObjectPath(_dev_path('eth0')), dbus.ObjectPath(_dev_path('wlan0'))], signature='o'),
        'AllDevices': dbus.Array([dbus.ObjectPath(_dev_path('eth0')), dbus.ObjectPath(_dev_path('wlan0'))], signature='o'),
        'ActiveConnections': dbus.Array([], signature='o'),
        'Checkpoints': dbus.Array([], signature='o'),
        'NetworkingEnabled': True,
        'WirelessEnabled': True,
        'WirelessHardwareEnabled': True,
        'State': dbus.UInt32(70),
        'Version': '1.42.4',
    }, [
        ('GetDevices', '', 'ao', lambda self: self.props[NM]['Devices']),
        ('GetAllDevices', '', 'ao', lambda self: self.props[NM]['AllDevices']),
        ('GetDeviceByIpIface', 's', 'o', _manager_device_by_iface),
        ('ActivateConnection', 'ooo', 'o', _manager_activate),
        ('DeactivateConnection', 'o', '', _manager_deactivate),
        ('CheckpointCreate', 'aouu', 'o', _checkpoint_create),
        ('CheckpointDestroy', 'o', '', _checkpoint_destroy),
        ('CheckpointRollback', 'o', 'a{su}', _checkpoint_rollback),
    ])
    mock.AddObject(SETTINGS_OBJ, SETTINGS_IFACE, {
        'Connections': dbus.Array([], signature='o'),
        'Hostname': 'gateway',
        'CanModify': True,
    }, [
        ('ListConnections', '', 'ao', _settings_list),
        ('AddConnection', 'a{sa{sv}}', 'o', _settings_add),
    ])
    _add_device(mock, 'eth0', False)
    _add_device(mock, 'wlan0', True)

    # The gateway as it comes from the factory: a DHCP profile active on eth0,
    # wlan0 idle with a few networks in reach.
    if (parameters or {}).get('eth0', 'dhcp') == 'dhcp':
        wired = _store_profile({
            'connection': {'id': dbus.String('Wired connection 1'), 'uuid': dbus.String(str(uuidlib.uuid4())),
                           'type': dbus.String('802-3-ethernet'), 'interface-name': dbus.String('eth0')},
            'ipv4': {'method': dbus.String('auto')},
            'ipv6': {'method': dbus.String('auto')},
        })
        _activate(wired, 'eth0')
    if (parameters or {}).get('access_points', True):
        _add_access_point('Office', 80, 0, 0x188)       # WPA2 only
        _add_access_point('Home', 65, 0x188, 0x188)     # WPA with a pre-shared key
        _add_access_point('Legacy', 40, 0x1, 0)         # WEP
        _add_access_point('Cafe', 55, 0, 0)             # open
        _add_access_point('Home', 30, 0x188, 0x188)     # a second station of one network


@dbus.service.method(MOCK_IFACE, in_signature='a{sa{sv}}s', out_signature='o')
def AddProfile(_self, settings, activate_on):
    '''Stores a profile as if made by another party; activates it on the given interface unless empty.'''
    path = _store_profile(_copy_settings(settings))
    if activate_on:
        _activate(path, str(activate_on))
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='syuu', out_signature='o')
def AddAccessPoint(_self, ssid, strength, wpa_flags, rsn_flags):
    return dbus.ObjectPath(_add_access_point(str(ssid), int(strength), int(wpa_flags), int(rsn_flags)))


@dbus.service.method(MOCK_IFACE, in_signature='ssus', out_signature='')
def SetDhcpLease(_self, iface, address, prefix, gateway):
    STATE['leases'][str(iface)] = (str(address), int(prefix), str(gateway))


@dbus.service.method(MOCK_IFACE, in_signature='sss', out_signature='')
def FailMethod(_self, method, error_name, message):
    '''Makes every later call of the named method fail with the given D-Bus error.'''
    STATE['failures'][str(method)] = (str(error_name), str(message))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearFailures(_self):
    STATE['failures'].clear()


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='a{sa{sv}}')
def GetStoredProfile(_self, path):
    '''The whole stored profile, secrets included, as the daemon keeps it on disk.'''
    return _settings_out(STATE['profiles'][str(path)])


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='o')
def AddVanishedAccessPoint(_self):
    '''Lists an access point whose object is gone, as after a station drops out mid-scan.'''
    path = f"{MANAGER_OBJ}/AccessPoint/{STATE['next_ap']}"
    STATE['next_ap'] += 1
    dev = _obj(_dev_path('wlan0'))
    dev.props[WIRELESS_IFACE]['AccessPoints'] = dbus.Array(
        list(dev.props[WIRELESS_IFACE]['AccessPoints']) + [dbus.ObjectPath(path)], signature='o')
    return dbus.ObjectPath(path)
