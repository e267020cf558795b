import sys

print("Python " + sys.version)
print("argv: " + repr(sys.argv))
print("executable: " + sys.executable)
