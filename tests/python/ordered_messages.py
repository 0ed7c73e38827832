"""Every user-visible text of the in-order walks, the views, the ordered
operations and the set algebra, in one place: the tests compare against
these, never against literals."""

# scan() (first placeholder: the method name).
SCAN_POSITIONAL = "{}() takes at most two positional arguments"
SCAN_MULTIPLE = "{}() got multiple values for '{}'"
SCAN_UNEXPECTED = "{}() got an unexpected keyword argument '{}'"
LIMIT_NEGATIVE = "limit cannot be negative"

# The sorted set's item assignment and popmin.
SET_SUBSCRIPT = "a set is subscripted only by a slice, to erase a window"
POPMIN_MAP_EMPTY = "popmin(): store is empty"
POPMIN_SET_EMPTY = "popmin(): set is empty"

# Representations: class name, layout name, body (and the count beyond the cap).
REPR = "{}(key='{}', {{{}}})"
REPR_CAPPED = "{}(key='{}', {{{}, ... +{} more}})"
REPR_CAP = 64
# Where a map recurs inside its own representation (the class name).
REPR_RECURSIVE = "{}(...)"

# Views and the cursor.
VIEW_COLLECTED = "this view's store has been collected"
CURSOR_DOC = "Lazy walk over a store in key order."
VIEW_DOC = "Lazy view over a store's keys, values or items."
VIEW_MAPPING_DOC = "The container this view reads."
KEYS_DOC = "A lazy view over the keys, in order."
VALUES_DOC = "A lazy view over the values, in key order."
ITEMS_DOC = "A lazy view over the (key, value) pairs, in key order."
MAP_POPMIN_DOC = ("popmin()\n\nRemove and return the smallest (key, value) pair.\n\nNamed for what it does rather "
                  "than borrowing dict's popitem, which removes\nthe most recently inserted pair. The store steps "
                  "forward only, so the\nlargest key would cost a full walk while the smallest costs one lookup."
                  "\n\nRaises:\n  KeyError: If the store is empty.\n")
SET_POPMIN_DOC = ("popmin()\n\nRemove and return the smallest member.\n\nUnlike set, which pops an arbitrary member, "
                  "this pops the\nsmallest, which the ordered store reaches in one lookup.\n\nRaises:\n  KeyError: "
                  "If the set is empty.\n")
MAP_SCAN_DOC = ("scan(start=None, stop=None, *, limit=None)\n\nList of (key, value) pairs in key order, over the "
                "half-open window [start, stop).\n\nBounds need not be present keys. Materialized rather than lazy: "
                "iterate the\ncontainer itself when the whole range does not need to exist at once.\n\nRaises:\n  "
                "TypeError: If a bound is not of this store's key type.\n  ValueError: If limit is negative.\n")
SET_SCAN_DOC = ("scan(start=None, stop=None, *, limit=None)\n\nList of members in order, over the half-open window "
                "[start, stop).\n\nBounds need not be present members. Materialized rather than lazy: iterate\nthe "
                "set itself when the whole range does not need to exist at once.\n\nRaises:\n  TypeError: If a "
                "bound is not of this set's key type.\n  ValueError: If limit is negative.\n")

# Set algebra (first placeholder: the method name; second: the operand's type).
ALGEBRA_NO_MEMBERSHIP = "{}() needs a container of members, not {}"

# Set algebra docstrings.
UNION_DOC = "Members of either side, as a new set."
INTERSECTION_DOC = "Members of both sides."
DIFFERENCE_DOC = "Members of this side only."
SYMMETRIC_DIFFERENCE_DOC = "Members of exactly one side."
ISDISJOINT_DOC = "Whether the two sides share no member."
