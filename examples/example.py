"""Two containers, a transfer between them, a watched retry loop and a
windowed scan: the shape of most programs that use tavrix."""

import tavrix

# Balances by account number, and an ordered journal of transfers.
checking = tavrix.HashMap(key=int, isolation="serializable")
journal = tavrix.SortedMap(key=str, isolation="serializable")
checking.update({1: 100, 2: 50})


def transfer(source, target, amount, reference):
    """Moves money and records it, both or neither; retries on a conflict."""
    while True:
        try:
            with tavrix.transaction(checking, journal) as (accounts, entries):
                accounts.watch(source)  # refuse the commit if someone else moved it
                if accounts[source] < amount:
                    raise ValueError(f"account {source} cannot pay {amount}")
                accounts[source] = accounts[source] - amount
                accounts[target] = accounts[target] + amount
                entries[reference] = f"{source}->{target}:{amount}"
            return
        except tavrix.ConflictError:
            continue  # another writer got there first: read again and retry


transfer(1, 2, 30, "2026-12-01/0001")
transfer(2, 1, 5, "2026-12-02/0001")
transfer(1, 2, 10, "2026-12-02/0002")

print("balances:", {account: checking[account] for account in (1, 2)})
print("total kept:", checking[1] + checking[2] == 150)
# A half-open window of the ordered journal: every entry of 2 December.
print("2 December:", journal.scan("2026-12-02", "2026-12-03"))
print("first entry:", journal.scan(limit=1))
