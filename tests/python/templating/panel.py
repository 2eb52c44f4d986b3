"""A monitor panel context built by hand, in the shape the cache produces."""


def panel_context(entries: int = 3, events: int = 2, tasks: int = 1) -> dict:
    return {
        "title": "Ombrel Monitor",
        "driver": "memory",
        "driver_label": "memory",
        "entry_count": entries,
        "event_count": events,
        "task_count": tasks,
        "active_task_count": 0,
        "entry_badge": f"{entries} keys",
        "event_badge": f"{events} events",
        "task_badge": f"0/{tasks} tasks",
        "empty_entries": entries == 0,
        "empty_events": events == 0,
        "empty_tasks": tasks == 0,
        "entry_headers": ["Key", "Value", "TTL (s)"],
        "entry_rows": [[f"user:{i}", f'{{"name":"<user {i}>"}}', "∞" if i % 2 else str(60 + i)] for i in range(entries)],
        "event_headers": ["Op", "Key", "Time (ms)"],
        "event_rows": [["set" if i else "clear", f"user:{i}" if i else "—", str(1765600000000 + i)] for i in range(events)],
        "task_headers": ["Id", "Status", "Delay (ms)", "Created (ms)"],
        "task_rows": [[f"task-{i}", "running" if i % 2 else "done", "—", str(1765600000000 + i)] for i in range(tasks)],
        "path": "/__ombrel/monitor",
        "json_path": "/__ombrel/monitor/json",
    }
