"""Objects that name a class as their `__class__`: the instance check takes them for instances."""


def claiming(cls, base=object, *args, **attrs):
    """An instance of a fresh subclass of `base`, made with `args`, whose `__class__` names `cls`,
    with `attrs` set on it; `isinstance(value, cls)` holds whatever its own type."""
    value = type(f"Claims{cls.__name__}", (base,), {"__class__": property(lambda self: cls)})(*args)
    for name, v in attrs.items():
        setattr(value, name, v)
    return value
