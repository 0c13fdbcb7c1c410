// Answers commands of a FakeTransport from handlers, recording each call; a
// handler that throws rejects the call with what it threw.
import type { FakeTransport } from './fakeTransport';

export type Handlers = Record<string, (args: any) => unknown>;

export function serve(fake: FakeTransport, handlers: Handlers): void {
  const invoke = fake.invoke.bind(fake);
  fake.invoke = (cmd, args) => {
    const handler = handlers[cmd];
    if (!handler) return invoke(cmd, args);
    fake.calls.push({ cmd, args, resolve: () => {}, reject: () => {} });
    try {
      return Promise.resolve(handler(args ?? {}));
    } catch (err) {
      return Promise.reject(err);
    }
  };
}

export const callsOf = (fake: FakeTransport, cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
