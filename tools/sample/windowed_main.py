import ctypes
import sys

text = "Python %s\nargv: %r\nexecutable: %s" % (sys.version, sys.argv, sys.executable)
ctypes.windll.user32.MessageBoxW(None, text, "System Info", 0)
