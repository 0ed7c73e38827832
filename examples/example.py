import tavrix

checking = tavrix.HashMap(key=int, isolation="serializable")
journal = tavrix.SortedMap(key=str, isolation="serializable")
checking.update({1: 100, 2: 50})

def transfer(source, target, amount, reference):
    while True:
        try:
            with tavrix.transaction(checking, journal) as (accounts, entries):
                accounts.watch(source)          # refuse the commit if it moved meanwhile
                if accounts[source] < amount:
                    raise ValueError("insufficient funds")   # leaves nothing behind
                accounts[source] = accounts[source] - amount
                accounts[target] = accounts[target] + amount
                entries[reference] = f"{source}->{target}:{amount}"
            return
        except tavrix.ConflictError:
            continue                            # someone else won: read again

transfer(1, 2, 30, "2026-12-01/0001")
transfer(2, 1, 5, "2026-12-02/0001")
print({account: checking[account] for account in (1, 2)})
print(journal.scan("2026-12-02", "2026-12-03"))   # a half-open window, in key order
print(journal.scan(limit=1))                      # the smallest entry
