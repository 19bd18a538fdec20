import time

from greeting import message

while True:
    print(message(), flush=True)
    time.sleep(10)
