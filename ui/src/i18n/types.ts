// A language's table: sections of texts, a section may hold a nested section.
export interface StringSection {
  [name: string]: string | StringSection;
}

export type StringTable = StringSection;
