#!/usr/bin/env python3
"""Stands in for a panel's tray host: owns the StatusNotifierWatcher name on the session bus until
it is ended. It answers nothing; what counts for the tests is that the name has an owner."""
import ctypes

gio = ctypes.CDLL("libgio-2.0.so.0")
glib = ctypes.CDLL("libglib-2.0.so.0")
gio.g_bus_get_sync.restype = ctypes.c_void_p
gio.g_bus_get_sync.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
gio.g_bus_own_name_on_connection.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                             ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
glib.g_main_loop_new.restype = ctypes.c_void_p
glib.g_main_loop_new.argtypes = [ctypes.c_void_p, ctypes.c_int]
glib.g_main_loop_run.argtypes = [ctypes.c_void_p]

G_BUS_TYPE_SESSION = 2
bus = gio.g_bus_get_sync(G_BUS_TYPE_SESSION, None, None)
if not bus:
    raise SystemExit("no session bus")
gio.g_bus_own_name_on_connection(bus, b"org.kde.StatusNotifierWatcher", 0, None, None, None, None)
glib.g_main_loop_run(glib.g_main_loop_new(None, 0))
