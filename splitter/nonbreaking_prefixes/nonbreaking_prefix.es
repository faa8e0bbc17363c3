# Nonbreaking prefixes for Spanish: words that end in a period without ending
# a sentence. One prefix a line; "#NUMERIC_ONLY#" after a prefix makes it
# nonbreaking only before a number. Lines starting with "#" are comments.
# Written for this project from common abbreviations; see also Wiktionary's
# Categoría:ES:Abreviaturas (CC BY-SA 4.0).
# Later additions, each section naming its source: the list of abbreviations
# in the appendix of the Real Academia Española's Ortografía de la lengua
# española (2010) and its Diccionario panhispánico de dudas. Left out on
# purpose: "UU" (the last part of "EE. UU." often ends a sentence), "a" and
# "d" (as in "a. C.", the preposition "a"), "Cía", "col" (a word).

# Mayúsculas sueltas
A
B
C
D
E
F
G
H
I
J
K
L
M
N
O
P
Q
R
S
T
U
V
W
X
Y
Z

# Tratamientos
Sr
Sra
Srta
Sres
Sras
D
Dña
Dr
Dra
Lic
Ing
Prof
Arq
Excmo
Excma
Ilmo
Ilma
Ud
Uds
Vd
Vds
Fr
Sto
Sta

# Abreviaturas comunes
aprox
art
av
avda
etc
ej
pág
págs
tel
vol
cía
dcha
izq

# Otras abreviaturas (RAE, apéndice de abreviaturas)
cf
cfr
dpto
fig
gral
sig
sigs
tfno
vs

# Mayúscula a comienzo de oración (RAE, apéndice de abreviaturas)
Aprox
Av
Avda
Cf
Cfr
Dpto
Ej
Fig
Pág
Págs
Sig
Tel
Tfno
Vol

# Tratamientos y cargos (RAE, apéndice de abreviaturas)
Adm
Admón
Cnel
Dras
Dres
Fdo
Gral
Lcdo
Lcda
Ldo
Lda
Mons
Pdte
Sgto
Tte

# Primera parte de siglas de plural duplicado: EE. UU., FF. AA., JJ. OO.
# (RAE, apéndice de abreviaturas)
EE
FF
JJ

# Meses
ene
feb
abr
jun
jul
ago
sep
sept
oct
nov
dic

# Solo delante de números
núm #NUMERIC_ONLY#
No #NUMERIC_ONLY#
nº #NUMERIC_ONLY#
p #NUMERIC_ONLY#
pp #NUMERIC_ONLY#
cap #NUMERIC_ONLY#
# Added (RAE, apéndice de abreviaturas); "mar" is also a word
mar #NUMERIC_ONLY#
Art #NUMERIC_ONLY#
Cap #NUMERIC_ONLY#
Núm #NUMERIC_ONLY#
Nº #NUMERIC_ONLY#
