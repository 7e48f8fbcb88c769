// The tool uses of a chat that wait for the person's permission, as its view hands them to its rows.
export const ASKING = Symbol('asking');

export interface Asking {
  has(toolUseId: string): boolean;
}
