#!/usr/bin/env python3
"""Draws the tray's pictures: trayico-active.png (somebody is connected), trayico-inactive-blue.png
(nobody is) and unknownuser.png (a connection's user without an avatar). Run it here to redo the
files; the build only embeds them."""
import math

from make_notification_res import png, rounded_box


def tray_icon(fill, dot):
    def at(x, y):
        # A screen in the state's colour, with a dot that tells the state at a glance.
        if dot and math.hypot(x - 24, y - 24) <= 7:
            return dot
        if rounded_box(x, y, 3, 6, 29, 24, 3):
            if rounded_box(x, y, 6, 9, 26, 21, 1):
                return (255, 255, 255, 255)
            return fill
        if rounded_box(x, y, 10, 25, 22, 28, 1):
            return fill
        return None

    return at


def unknown_user(x, y):
    # A grey head and shoulders in a light disc.
    if math.hypot(x - 16, y - 12) <= 6:
        return (120, 128, 140, 255)
    if math.hypot((x - 16) / 11, (y - 30) / 10) <= 1 and y <= 28:
        return (120, 128, 140, 255)
    if math.hypot(x - 16, y - 16) <= 15:
        return (220, 224, 230, 255)
    return None


def main():
    png("trayico-active.png", 32, tray_icon((30, 150, 80, 255), (40, 200, 90, 255)))
    png("trayico-inactive-blue.png", 32, tray_icon((40, 110, 200, 255), None))
    png("unknownuser.png", 32, unknown_user)


if __name__ == "__main__":
    main()
