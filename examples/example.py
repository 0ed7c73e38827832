"""A tour of what tavrix offers so far: the module and its exception family."""

import tavrix

print(f"tavrix {tavrix.__version__}: {tavrix.__doc__}")
print("exception family:")
for name in ("TavrixError", "ConflictError", "WriteConflictError", "ReadConflictError",
             "PhantomConflictError", "DuplicateKeyError", "StateError"):
    cls = getattr(tavrix, name)
    bases = ", ".join(base.__qualname__ for base in cls.__bases__)
    print(f"  {cls.__module__}.{cls.__qualname__}({bases})")

try:
    raise tavrix.WriteConflictError("another writer published first")
except tavrix.ConflictError as error:
    print(f"caught as ConflictError and RuntimeError: {isinstance(error, RuntimeError)}: {error}")
